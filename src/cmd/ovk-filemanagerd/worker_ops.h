// The worker's op table: one handler per op of the closed set, registered in a fixed order. An op
// of the set whose handler is not built in yet is answered by the registry itself with
// "ops: op %q is in the set but has no implementation in this build".
#pragma once

#include "error/error.h"
#include "service/ops/ops.h"

// Assembles the table. Errors: "assembling the worker op table: %w" with the first registration
// error.
error::Result<ops::Registry> buildWorkerRegistry();
