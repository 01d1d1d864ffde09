#pragma once

#include <new>
#include <utility>

// An object that lasts until the process ends: built in storage of its own
// and never destroyed (the wrapper's destructor is trivial, so nothing runs
// at exit). The engine's threads run until the process ends, and a host may
// exit while they still work; whatever they use must not be torn down under
// them by the static destructors. Each Lasting has its own storage, so no
// heap block is left behind either.
template <typename T>
class Lasting
{
public:
    template <typename... Args>
    explicit Lasting(Args&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

private:
    T* get() { return std::launder(reinterpret_cast<T*>(m_storage)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(m_storage)); }

    alignas(T) unsigned char m_storage[sizeof(T)];
};
