/*
 * Creates spectrum taps by handing each request to makeKissSpectrumTap().
 */
#include "SpectrumTap.h"
#include "KissSpectrumTap.h"

namespace bassimpl {

std::shared_ptr<SpectrumTap> SpectrumTap::create()
{
    return makeKissSpectrumTap();
}

} // namespace bassimpl
