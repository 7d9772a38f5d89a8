// Test-only audit: recomputes the connection counters of every server and
// port, and the executor's closing count, from the records in the
// connection table, and checks the partner links.
//
// A record counts when it has a server and is no operator record, and it
// has been counted by its connection: a client half once it left LISTN
// (the state it starts in), a server half once it left CLOSD. Counted
// records in states 0-4 are active, above that finished. A half-open count
// is held by records that took one, only in states 0-3.
#pragma once

#include <string>

// Empty when every counter matches the table; otherwise one line per
// difference. Runs on the current machine and takes lockExecutor, then
// lockConnectionTable.
std::string EXC_AuditCounters();

#define EXPECT_COUNTERS_MATCH_TABLE() EXPECT_EQ(EXC_AuditCounters(), std::string())
