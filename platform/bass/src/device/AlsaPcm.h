/*
 * Ties ALSA handles and parameter blocks to the lifetime of C++ objects, so every early return in
 * code that uses them releases them. None can be copied, as two owners would release the same
 * pointer twice; only the PCM handle can be moved.
 */
#pragma once

#include <alsa/asoundlib.h>

#include <utility>

namespace bassimpl {

// Owns one open ALSA PCM handle; closes it when it goes.
class AlsaPcm
{
public:
    AlsaPcm() = default;
    explicit AlsaPcm(snd_pcm_t* pcm) : m_pcm(pcm) {}
    ~AlsaPcm() { reset(); }

    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;
    AlsaPcm(AlsaPcm&& other) noexcept : m_pcm(std::exchange(other.m_pcm, nullptr)) {}
    AlsaPcm& operator=(AlsaPcm&& other) noexcept
    {
        // Without this test a move onto itself would close the handle it is meant to keep.
        if (this != &other) {
            reset();
            m_pcm = std::exchange(other.m_pcm, nullptr);
        }
        return *this;
    }

    snd_pcm_t* get() const { return m_pcm; }
    explicit operator bool() const { return m_pcm != nullptr; }

    // Closes the held handle before taking over the given one; with no argument it just leaves the
    // object empty.
    void reset(snd_pcm_t* pcm = nullptr)
    {
        if (m_pcm)
            snd_pcm_close(m_pcm);
        m_pcm = pcm;
    }

private:
    snd_pcm_t* m_pcm = nullptr;
};

// Owns an ALSA hardware or software parameter block.
class AlsaHwParams
{
public:
    // The block describes no device until a call such as snd_pcm_hw_params_any fills it.
    AlsaHwParams() { snd_pcm_hw_params_malloc(&m_params); }
    ~AlsaHwParams() { snd_pcm_hw_params_free(m_params); }
    AlsaHwParams(const AlsaHwParams&) = delete;
    AlsaHwParams& operator=(const AlsaHwParams&) = delete;
    snd_pcm_hw_params_t* get() const { return m_params; }

private:
    snd_pcm_hw_params_t* m_params = nullptr;
};

class AlsaSwParams
{
public:
    AlsaSwParams() { snd_pcm_sw_params_malloc(&m_params); }
    ~AlsaSwParams() { snd_pcm_sw_params_free(m_params); }
    AlsaSwParams(const AlsaSwParams&) = delete;
    AlsaSwParams& operator=(const AlsaSwParams&) = delete;
    snd_pcm_sw_params_t* get() const { return m_params; }

private:
    snd_pcm_sw_params_t* m_params = nullptr;
};

} // namespace bassimpl
