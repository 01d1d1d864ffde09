#include "SpectrumTap.h"

namespace bassimpl {

std::shared_ptr<SpectrumTap> SpectrumTap::create()
{
    return nullptr;
}

} // namespace bassimpl
