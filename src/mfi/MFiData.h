// Literal data of the MFi default tables: a text with its terminating zero,
// a list of bytes, or nothing.
#pragma once

#include "KiroSDK.h"

#include <cstddef>

namespace kiro::mfi {

struct MFiBytes {
    BYTE ab[24];
    BYTE cb;
};

template <size_t N>
constexpr MFiBytes Text(const char (&s)[N])
{
    static_assert(N <= sizeof(MFiBytes::ab), "default text too long");
    MFiBytes b{};
    for (size_t i = 0; i < N; ++i)
        b.ab[i] = static_cast<BYTE>(s[i]);
    b.cb = static_cast<BYTE>(N);
    return b;
}

template <class... T>
constexpr MFiBytes Bytes(T... v)
{
    MFiBytes b{};
    BYTE list[] = {static_cast<BYTE>(v)...};
    for (size_t i = 0; i < sizeof...(v); ++i)
        b.ab[i] = list[i];
    b.cb = static_cast<BYTE>(sizeof...(v));
    return b;
}

constexpr MFiBytes None()
{
    return MFiBytes{};
}

}  // namespace kiro::mfi
