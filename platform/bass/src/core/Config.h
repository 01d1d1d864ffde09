#pragma once

#include "bass.h"

#include <map>
#include <mutex>

namespace bassimpl {

// The configuration options. Every option holds its value for later calls;
// options not set read their default (0 for options this layer does not
// know, so other parts of the layer may keep their own options here).
class Config
{
public:
    static Config& get();

    void set(DWORD option, DWORD value);
    DWORD value(DWORD option) const;

private:
    Config();

    mutable std::mutex m_mutex; // guards m_values
    std::map<DWORD, DWORD> m_values;
};

} // namespace bassimpl
