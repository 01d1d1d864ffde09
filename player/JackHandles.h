#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <cstddef>
#include <utility>

// Owns one JACK client and closes it with jack_client_close, which ends the
// client's callbacks (process, shutdown, buffer size, port registration)
// before it returns.
class JackClientHandle
{
public:
    JackClientHandle() = default;
    ~JackClientHandle() { reset(); }
    JackClientHandle(const JackClientHandle&) = delete;
    JackClientHandle& operator=(const JackClientHandle&) = delete;

    jack_client_t* get() const { return m_client; }
    explicit operator bool() const { return m_client != nullptr; }
    // Gives the client up without closing it (see AudioRendererJACK's
    // dropDeadClient): libjack keeps what it holds for it.
    void abandon() { m_client = nullptr; }
    void reset(jack_client_t* client = nullptr)
    {
        jack_client_t* old = m_client;
        m_client = client;
        if (old) jack_client_close(old);
    }

private:
    jack_client_t* m_client = nullptr;
};

// Owns one lock-free single-producer/single-consumer byte ring of libjack.
class JackRingBufferHandle
{
public:
    explicit JackRingBufferHandle(size_t size) : m_ring(jack_ringbuffer_create(size)) {}
    ~JackRingBufferHandle()
    {
        if (m_ring) jack_ringbuffer_free(m_ring);
    }
    JackRingBufferHandle(const JackRingBufferHandle&) = delete;
    JackRingBufferHandle& operator=(const JackRingBufferHandle&) = delete;

    jack_ringbuffer_t* get() const { return m_ring; }
    // The usable bytes (libjack rounds the storage up to a power of two and
    // keeps one byte free).
    size_t capacity() const { return m_ring ? m_ring->size - 1 : 0; }
    void swap(JackRingBufferHandle& other) noexcept { std::swap(m_ring, other.m_ring); }

private:
    jack_ringbuffer_t* m_ring;
};
