// The two timed sweeps over the connection table: resets queued for the
// connections of failed servers, and collection of idle and ended records
// with their refresh toward the HA partner. Only the tick calls them.
#pragma once

#include "../include/EXC_Types.h"

struct EXC_ConnectionTable;

// Idle limit of a half-open record, seconds.
constexpr u32 EXC_CT_HALF_OPEN_TIMEOUT = 300;
// Least spacing of two collection sweeps, seconds, unless many records close.
constexpr i32 EXC_CT_SWEEP_SPACING = 28;

// Fills the reset list with up to 32 connections of servers whose weight
// fell to 0 or below, on ports with the reset option, while the list is
// empty, a scan is due and a client router is set. A scan stopped by a
// full list goes on at the next call. Takes lockExecutor, then
// lockConnectionTable.
void EXC_CTFindResets(EXC_ConnectionTable* pct);

// Sweeps the table when more than 28 s passed since the last sweep or the
// closing records reach ulMaxFinConnections: expired records go with their
// counts released, live ones are refreshed toward the HA partner. Takes
// lockExecutor, then lockConnectionTable.
void EXC_CTGarbageCollect(EXC_ConnectionTable* pct);
