// Command records built and read at their record offsets, for the
// controller and the tests alike:
//   EXC_Record r(rec::cmd::kAddPort);
//   r.U32(0x10, ulKey).Port(0x14, 80).U8(0x4C, 1);
//   ... send it, then read the reply: r.R32(0x1C), r.ReturnCode()
// Offsets are from the start of the record, values in host order; Port()
// and Addr() store network order. The record is always the full 64016
// bytes, so every offset of the layout tables lies inside it; an offset
// outside it is a programming error and stops the program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../../include/EXC_Bytes.h"
#include "../../include/EXC_Types.h"
#include "EXC_RecordOffsets.h"

// The setters return the derived class, so that a builder with more to it
// (the tests' device run) chains as one.
template <class Self>
class EXC_RecordBytes {
public:
    // A zeroed record whose header carries the code and the request length.
    explicit EXC_RecordBytes(i32 iCode, u32 ulLength = static_cast<u32>(rec::kRecordSize))
        : rec_(rec::kRecordSize, 0) {
        Code(iCode);
        Length(ulLength);
    }

    Self& Code(i32 v) { return I32(rec::kCommand, v); }
    Self& Length(u32 v) { return U32(rec::kLength, v); }
    Self& U8(std::size_t off, u8 v) {
        EXC_St8(At(off, 1), 0, v);
        return Me();
    }
    Self& U16(std::size_t off, u16 v) {
        EXC_St16(At(off, 2), 0, v);
        return Me();
    }
    Self& U32(std::size_t off, u32 v) {
        EXC_St32(At(off, 4), 0, v);
        return Me();
    }
    Self& U64(std::size_t off, u64 v) {
        EXC_St64(At(off, 8), 0, v);
        return Me();
    }
    Self& I16(std::size_t off, i16 v) { return U16(off, static_cast<u16>(v)); }
    Self& I32(std::size_t off, i32 v) { return U32(off, static_cast<u32>(v)); }
    // Port number given in host order, stored in network order (u16).
    Self& Port(std::size_t off, u16 usHost) { return U16(off, EXC_htons(usHost)); }
    // Address already in network order (EXC_IpAddr).
    Self& Addr(std::size_t off, u32 ulNet) { return U32(off, ulNet); }
    // The characters only, no terminator.
    Self& Text(std::size_t off, std::string_view s) {
        if (!s.empty()) std::memcpy(At(off, s.size()), s.data(), s.size());
        return Me();
    }
    Self& Bytes(std::size_t off, std::span<const u8> b) {
        if (!b.empty()) std::memcpy(At(off, b.size()), b.data(), b.size());
        return Me();
    }
    Self& Fill(std::size_t off, std::size_t n, u8 v) {
        if (n != 0) std::memset(At(off, n), v, n);
        return Me();
    }

    u8 R8(std::size_t off) const { return EXC_Ld8(At(off, 1), 0); }
    u16 R16(std::size_t off) const { return EXC_Ld16(At(off, 2), 0); }
    u32 R32(std::size_t off) const { return EXC_Ld32(At(off, 4), 0); }
    u64 R64(std::size_t off) const { return EXC_Ld64(At(off, 8), 0); }
    i16 RI16(std::size_t off) const { return static_cast<i16>(R16(off)); }
    i32 RI32(std::size_t off) const { return static_cast<i32>(R32(off)); }
    i64 RI64(std::size_t off) const { return static_cast<i64>(R64(off)); }
    // Port read back in host order.
    u16 RPort(std::size_t off) const { return EXC_LdBe16(At(off, 2), 0); }
    // Up to n bytes, stopping at the first zero.
    std::string RText(std::size_t off, std::size_t n) const {
        const char* p = reinterpret_cast<const char*>(At(off, n));
        return std::string(p, strnlen(p, n));
    }
    std::vector<u8> RBytes(std::size_t off, std::size_t n) const {
        const u8* p = At(off, n);
        return std::vector<u8>(p, p + n);
    }

    i32 Command() const { return RI32(rec::kCommand); }
    i32 Result() const { return RI32(rec::kResult); }
    i32 ReturnCode() const { return RI32(rec::kReturnCode); }
    u32 ReplyLength() const { return R32(rec::kLength); }

    std::vector<u8>& Record() { return rec_; }
    const std::vector<u8>& Record() const { return rec_; }

protected:
    ~EXC_RecordBytes() = default;
    EXC_RecordBytes(const EXC_RecordBytes&) = default;
    EXC_RecordBytes& operator=(const EXC_RecordBytes&) = default;

private:
    Self& Me() { return static_cast<Self&>(*this); }
    u8* At(std::size_t off, std::size_t n) { return rec_.data() + Checked(off, n); }
    const u8* At(std::size_t off, std::size_t n) const { return rec_.data() + Checked(off, n); }
    std::size_t Checked(std::size_t off, std::size_t n) const {
        if (off > rec_.size() || n > rec_.size() - off) {
            std::fprintf(stderr, "command record: %zu bytes at 0x%zX lie outside its %zu bytes\n", n, off,
                         rec_.size());
            std::abort();
        }
        return off;
    }

    std::vector<u8> rec_;
};

class EXC_Record final : public EXC_RecordBytes<EXC_Record> {
public:
    using EXC_RecordBytes<EXC_Record>::EXC_RecordBytes;
    EXC_Record(const EXC_Record&) = default;
    EXC_Record& operator=(const EXC_Record&) = default;
};
