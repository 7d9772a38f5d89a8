// Settings records of the model's objects: the fields a set flag asks for
// that are plain copies, applied from a table of rows. Fields whose setting
// does more than a copy keep their own code beside the table.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "../include/EXC_Bytes.h"
#include "../include/EXC_Types.h"
#include "../runtime/EXC_Log.h"

// One field: its set flag and its value in the record, its size, and the
// object's field it is copied to (host order as the record holds it; a
// wider record field gives its low bytes). Consecutive rows of one flag are
// one setting. fmtTrace, when not null, is written at level 3 once the
// field is stored, with the field: a number when it is 4 bytes or less,
// else a text bounded by its size.
template <typename T>
struct EXC_SettingRow {
    std::size_t offFlag;
    std::size_t offValue;
    std::size_t ulSize;
    void* (*pfnField)(T*);
    EXC_Fmt fmtTrace;
};

template <typename M>
struct EXC_SettingMember;
template <typename C, typename F>
struct EXC_SettingMember<F C::*> {
    using Object = C;
    using Field = F;
};

// The row of the member PM; its size is the member's.
template <auto PM>
constexpr auto EXC_SettingField(std::size_t offFlag, std::size_t offValue, EXC_Fmt fmtTrace = EXC_Fmt(nullptr)) {
    using Object = typename EXC_SettingMember<decltype(PM)>::Object;
    using Field = typename EXC_SettingMember<decltype(PM)>::Field;
    static_assert(std::is_trivially_copyable_v<Field>, "a setting row copies bytes");
    return EXC_SettingRow<Object>{offFlag, offValue, sizeof(Field),
                                  [](Object* p) -> void* { return &(p->*PM); }, fmtTrace};
}

// Applies, in order, the rows whose flags are set; a flag is cleared once
// its setting is stored. true when any setting was applied.
template <typename T>
bool EXC_ApplySettingRows(T* pobj, u8* pucSettings, std::span<const EXC_SettingRow<T>> rows) {
    bool bApplied = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const EXC_SettingRow<T>& r = rows[i];
        if (EXC_Ld8(pucSettings, r.offFlag) == 0) continue;
        void* pField = r.pfnField(pobj);
        std::memcpy(pField, pucSettings + r.offValue, r.ulSize);
        if (r.fmtTrace.p != nullptr) {
            if (r.ulSize <= sizeof(u32)) {
                u32 ulValue = 0;
                std::memcpy(&ulValue, pField, r.ulSize);
                EXC_LOG(3, EXC_DBG_NONE, r.fmtTrace, ulValue);
            } else {
                EXC_LOG(3, EXC_DBG_NONE, r.fmtTrace,
                        EXC_LogText{static_cast<const char*>(pField), static_cast<u32>(r.ulSize)});
            }
        }
        if (i + 1 == rows.size() || rows[i + 1].offFlag != r.offFlag) EXC_St8(pucSettings, r.offFlag, 0);
        bApplied = true;
    }
    return bApplied;
}
