// A sparse byte-addressed memory of up to 4 GiB: pages come into being when
// first written, unwritten bytes read as the fill value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace kiro::sim {

class CSimMemory {
public:
    // size 0: the whole 32-bit range; otherwise addresses wrap at `size`,
    // as the address counter of a memory part does.
    explicit CSimMemory(uint8_t fill = 0x00, uint64_t size = 0) : m_bFill(fill), m_qwSize(size) {}

    void Read(uint32_t addr, uint8_t *dst, size_t len) const;
    void Write(uint32_t addr, const uint8_t *src, size_t len);
    uint8_t At(uint32_t addr) const;
    void Fill(uint8_t value);   // every byte becomes `value`, pages are dropped
    uint64_t Size() const { return m_qwSize; }

private:
    static constexpr uint32_t kPage = 4096;
    uint32_t Wrap(uint64_t addr) const { return m_qwSize ? static_cast<uint32_t>(addr % m_qwSize) : static_cast<uint32_t>(addr); }
    uint8_t m_bFill;
    uint64_t m_qwSize;
    std::map<uint32_t, std::unique_ptr<uint8_t[]>> m_Pages;
};

}  // namespace kiro::sim
