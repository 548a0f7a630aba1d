// Fixed-width integer and float names used throughout the server.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;

// Generation results must not depend on excess precision.
static_assert(FLT_EVAL_METHOD == 0, "float expressions must evaluate in their own type");
static_assert(sizeof(f32) == 4 && sizeof(f64) == 8);
