// Everything model code needs from the array layer, in one include:
// the Array type, its operations, the fused kernels, safetensors, the runtime
// calls (eval, compile, streams, buffer cache) and the thread pool.
#pragma once

#include "engine/array/array.h"
#include "engine/array/cpu.h"
#include "engine/array/nn.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"
#include "engine/array/runtime.h"
#include "engine/array/safetensors.h"
