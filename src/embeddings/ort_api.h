/*
 * Supplies what a caller needs to turn a table entry into a typed call: a slot gives the position,
 * a function alias the signature and the enums the argument values. Slot and alias are paired by
 * hand at the call, and the compiler cannot notice a wrong pair. Calls that can fail return an
 * OrtStatus pointer, null for success, and deliver their result through an out parameter. The
 * handles are never defined here, so code can hold them only by pointer.
 */
#pragma once
// Our own declarations of the part of ONNX Runtime's C API this module calls.
// The library is loaded with dlopen; its one export, OrtGetApiBase, hands out
// a table of function pointers whose slot order never changes (new entries
// are only appended), so each function is reached by its slot index. Only the
// slots, enum values and signatures used here are declared.

#include <cstddef>
#include <cstdint>

namespace embeddings::ort {

// Opaque handles.
struct OrtStatus;
// Sessions are created against an environment, so it must outlive them.
struct OrtEnv;
struct OrtSession;
// Filled by the setter slots, then read by CreateSession; the caller still owns it afterwards and
// must release it.
struct OrtSessionOptions;
// A null pointer in its place makes Run use the default options.
struct OrtRunOptions;
// May own its memory, as an output allocated by Run does, or borrow the caller's, as a tensor made
// by CreateTensorWithDataAsOrtValue does.
struct OrtValue;
struct OrtMemoryInfo;
// No release slot is listed for it, because the default allocator belongs to the library.
struct OrtAllocator;
struct OrtTypeInfo;
// Ownership depends on its source: the one from GetTensorTypeAndShape must be released, while the
// const one from CastTypeInfoToTensorInfo is a view into its OrtTypeInfo.
struct OrtTensorTypeAndShapeInfo;

// The API version whose table layout these declarations mirror.
inline constexpr uint32_t kApiVersion = 13;

// Laid out by the library, so the order of the two members is fixed.
struct OrtApiBase {
    // Returns null when the library does not offer the requested version.
    const void* (*GetApi)(uint32_t version) noexcept;
    // Works before a table has been chosen, so the version can be checked first.
    const char* (*GetVersionString)() noexcept;
};
using GetApiBaseFn = const OrtApiBase* (*)() noexcept;

// Enum values, passed as C int.
enum ErrorCode : int { kOk = 0, kFail = 1 };
// The chosen level is the least severe one still logged: kLogError lets errors and fatal messages
// through.
enum LoggingLevel : int { kLogVerbose = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogFatal = 4 };
// The values are not consecutive; 99 stands for all levels.
enum GraphOptimizationLevel : int { kOptDisableAll = 0, kOptBasic = 1, kOptExtended = 2, kOptAll = 99 };
enum ExecutionMode : int { kSequential = 0, kParallel = 1 };
// Describes the kind of memory. A tensor over the caller's own buffer allocates nothing with it.
enum AllocatorType : int { kDeviceAllocator = 0, kArenaAllocator = 1 };
enum MemType : int { kMemTypeDefault = 0 };
// Only some of the element types are named, so a model can report a number that is not in this
// list. Keep such results as int.
enum ElementType : int { kUndefined = 0, kFloat = 1, kInt32 = 6, kInt64 = 7 };

// Slot indexes in the OrtApi table.
namespace slot {
// Indexes count from zero, so slot 1 is the second pointer of the table. A wrong number still
// compiles and calls another function with the wrong arguments.
inline constexpr int GetErrorCode = 1;
inline constexpr int GetErrorMessage = 2;
inline constexpr int CreateEnv = 3;
inline constexpr int DisableTelemetryEvents = 6;
inline constexpr int CreateSession = 7;
inline constexpr int CreateSessionFromArray = 8;
inline constexpr int Run = 9;
inline constexpr int CreateSessionOptions = 10;
inline constexpr int SetSessionExecutionMode = 13;
inline constexpr int SetSessionGraphOptimizationLevel = 23;
// This slot and the next share the SetNumThreadsFn signature, so swapping them would go unnoticed
// by the compiler.
inline constexpr int SetIntraOpNumThreads = 24;
inline constexpr int SetInterOpNumThreads = 25;
inline constexpr int SessionGetInputCount = 30;
inline constexpr int SessionGetOutputCount = 31;
inline constexpr int SessionGetInputTypeInfo = 33;
// The returned name is allocated with the allocator passed in and must be given back through
// AllocatorFree.
inline constexpr int SessionGetInputName = 36;
inline constexpr int SessionGetOutputName = 37;
inline constexpr int CreateTensorWithDataAsOrtValue = 49;
// Yields a pointer into the value, valid only as long as the value lives.
inline constexpr int GetTensorMutableData = 51;
inline constexpr int CastTypeInfoToTensorInfo = 55;
inline constexpr int GetTensorElementType = 60;
inline constexpr int GetDimensionsCount = 61;
inline constexpr int GetDimensions = 62;
inline constexpr int GetTensorTypeAndShape = 65;
inline constexpr int CreateCpuMemoryInfo = 69;
inline constexpr int AllocatorFree = 76;
inline constexpr int GetAllocatorWithDefaultOptions = 78;
inline constexpr int ReleaseEnv = 92;
// The release slots do not form an unbroken run: 96 is followed by 98, so a new one cannot be
// numbered by adding one.
inline constexpr int ReleaseStatus = 93;
inline constexpr int ReleaseMemoryInfo = 94;
inline constexpr int ReleaseSession = 95;
inline constexpr int ReleaseValue = 96;
inline constexpr int ReleaseTypeInfo = 98;
inline constexpr int ReleaseTensorTypeAndShapeInfo = 99;
inline constexpr int ReleaseSessionOptions = 100;
inline constexpr int AddSessionConfigEntry = 130;
}  // namespace slot

// Signatures, one per slot used.
using GetErrorCodeFn = int (*)(const OrtStatus*) noexcept;
using GetErrorMessageFn = const char* (*)(const OrtStatus*) noexcept;
using CreateEnvFn = OrtStatus* (*)(int level, const char* logid, OrtEnv** out) noexcept;
using DisableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv*) noexcept;
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                                       OrtSession** out) noexcept;
using CreateSessionFromArrayFn = OrtStatus* (*)(const OrtEnv*, const void* data, size_t len,
                                                const OrtSessionOptions*, OrtSession** out) noexcept;
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, size_t n_inputs, const char* const* output_names,
                             size_t n_outputs, OrtValue** outputs) noexcept;
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out) noexcept;
using SetSessionExecutionModeFn = OrtStatus* (*)(OrtSessionOptions*, int mode) noexcept;
using SetSessionGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions*, int level) noexcept;
using SetNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int n) noexcept;
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, size_t* out) noexcept;
using SessionGetInputTypeInfoFn = OrtStatus* (*)(const OrtSession*, size_t index, OrtTypeInfo** out) noexcept;
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, size_t index, OrtAllocator*, char** out) noexcept;
using CreateTensorWithDataAsOrtValueFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, size_t data_bytes,
                                                        const int64_t* shape, size_t rank, int element_type,
                                                        OrtValue** out) noexcept;
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out) noexcept;
using CastTypeInfoToTensorInfoFn = OrtStatus* (*)(const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo** out) noexcept;
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out) noexcept;
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, size_t* out) noexcept;
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t len) noexcept;
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*, OrtTensorTypeAndShapeInfo** out) noexcept;
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int allocator_type, int mem_type, OrtMemoryInfo** out) noexcept;
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void* p) noexcept;
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out) noexcept;
using AddSessionConfigEntryFn = OrtStatus* (*)(OrtSessionOptions*, const char* key, const char* value) noexcept;
// One alias covers the release slots, with T naming the handle type. These functions return no
// status, so a release cannot report failure and fits into a noexcept deleter.
template <class T>
using ReleaseFn = void (*)(T*) noexcept;

}  // namespace embeddings::ort
