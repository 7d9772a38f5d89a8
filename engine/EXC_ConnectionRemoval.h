// The one call from the model up into the engine: deleting a port or a
// server, or marking a server down, removes its connection records inside
// the same lockExecutor hold.
#pragma once

struct EXC_ConnectionTable;
struct EXC_Port;
struct EXC_Server;

// The current machine's connection table.
EXC_ConnectionTable* EXC_CTOfMachine();

// Every record of the server goes, with the connection counters released
// (only by records their connection counted: operator records and records
// left before it was counted move none) and held half-open counts given
// back; no HA record and no affinity release. Takes lockConnectionTable;
// the caller holds lockExecutor. Returns the number of records deleted.
int EXC_CTRemoveServer(EXC_ConnectionTable* pct, EXC_Server* pserver);

// Every client record of the port's cluster whose port number leads to the
// port goes, without counter release. Takes lockConnectionTable; the
// caller holds lockExecutor and has removed the port's servers first.
// Returns the number of records deleted.
int EXC_CTRemovePort(EXC_ConnectionTable* pct, EXC_Port* pport);
