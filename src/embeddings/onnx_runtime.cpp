/*
 * Binds ONNX Runtime at run time and wraps its C table in owning C++ objects. Control starts in
 * ensure_loaded, which tries the candidate libraries in order, accepts the first with a recent
 * enough version and publishes it in g_loaded. Session::open calls it first, then builds a session
 * and records the graph's input and output names. Session::run turns the caller's int64 buffers
 * into tensors and hands back one float tensor that owns its data. The helpers reach the table
 * through lib(), so they may be used only after a load has succeeded.
 */
#include "embeddings/onnx_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "embeddings/ort_api.h"
#include "logging/logging.h"

namespace fs = std::filesystem;

namespace embeddings::onnx {
namespace {

constexpr std::string_view kTarget = "farrowlune::embeddings";

// The loaded library: its API table and the one environment of the process.
// Both live until the process ends (the environment owns a thread that must
// outlive every session).
struct Loaded {
    // Stays open after a successful load: api points into the library's own memory, so closing the
    // handle would leave it dangling.
    void* handle = nullptr;
    // The function table seen as a plain array of pointers, indexed by the numbers in ort::slot.
    const void* const* api = nullptr;
    ort::OrtEnv* env = nullptr;
    std::string version;

    // Reads one table entry as a function pointer of type F. Nothing checks that F fits the slot,
    // so the caller must pair them correctly: ReleaseFn<OrtStatus> belongs to slot 93, for
    // instance.
    template <class F>
    F fn(int slot) const {
        // The bits are copied because standard C++ does not promise a conversion from an object
        // pointer to a function pointer.
        F f;
        const void* p = api[slot];
        std::memcpy(&f, &p, sizeof f);
        return f;
    }
};

// Serialises loading, so two threads that arrive together cannot both open the library. It is
// taken in ensure_loaded, not in lib().
std::mutex g_load_mutex;
// Null until a load succeeds; ensure_loaded takes this as the sign that there is work to do.
const Loaded* g_loaded = nullptr;

// Dereferences without a test, so ensure_loaded must have succeeded first. A Session can only come
// from open, which guarantees that.
const Loaded& lib() { return *g_loaded; }

// The text of a status, which is then released; empty for success.
std::string take_status(const Loaded& l, ort::OrtStatus* st) {
    // The C API reports success as a null status, which needs no release.
    if (!st) return {};
    int code = l.fn<ort::GetErrorCodeFn>(ort::slot::GetErrorCode)(st);
    const char* msg = l.fn<ort::GetErrorMessageFn>(ort::slot::GetErrorMessage)(st);
    // The message belongs to the status, so it is copied before the status is released below.
    std::string text = msg ? msg : "";
    // A failure must never give empty text, because ensure_loaded reads empty as success.
    if (text.empty()) text = "ONNX Runtime error code " + std::to_string(code);
    l.fn<ort::ReleaseFn<ort::OrtStatus>>(ort::slot::ReleaseStatus)(st);
    return text;
}

// Turns a C API result into a Status and uses up the status object, so the pointer must not be
// touched afterwards. A failure reads as "what: message", for example "Inference failed: " and the
// library's text.
util::Status check(ort::OrtStatus* st, std::string_view what) {
    if (!st) return util::ok();
    return util::err(std::string(what) + ": " + take_status(lib(), st));
}

// Deleter for the unique_ptr aliases below. The slot is part of the type, so the pointer carries
// no extra state, but T and Slot must name the same kind of handle.
template <class T, int Slot>
struct Releaser {
    // The null test comes before lib(), so an empty handle can be destroyed even when no library
    // is loaded.
    void operator()(T* p) const noexcept {
        if (p) lib().fn<ort::ReleaseFn<T>>(Slot)(p);
    }
};
using SessionOptionsPtr = std::unique_ptr<ort::OrtSessionOptions, Releaser<ort::OrtSessionOptions, ort::slot::ReleaseSessionOptions>>;
using ValuePtr = std::unique_ptr<ort::OrtValue, Releaser<ort::OrtValue, ort::slot::ReleaseValue>>;
using MemoryInfoPtr = std::unique_ptr<ort::OrtMemoryInfo, Releaser<ort::OrtMemoryInfo, ort::slot::ReleaseMemoryInfo>>;
using TypeInfoPtr = std::unique_ptr<ort::OrtTypeInfo, Releaser<ort::OrtTypeInfo, ort::slot::ReleaseTypeInfo>>;
using ShapeInfoPtr = std::unique_ptr<ort::OrtTensorTypeAndShapeInfo,
                                     Releaser<ort::OrtTensorTypeAndShapeInfo, ort::slot::ReleaseTensorTypeAndShapeInfo>>;

// "1.30.0" → {1, 30}; nothing when the text does not start with two numbers.
std::optional<std::pair<int, int>> parse_version(const std::string& v) {
    int major = 0, minor = 0;
    // For "1.30.0" the scan reads 1 and 30 and stops at the second dot, giving 2. "1" gives 1 and
    // an empty text gives EOF, so both are refused.
    if (std::sscanf(v.c_str(), "%d.%d", &major, &minor) != 2) return std::nullopt;
    return std::pair{major, minor};
}

// Opens one library and checks that it can serve this program. The result is a heap object whose
// env is still null, which ensure_loaded fills in. Each failure after dlopen closes the handle
// again, so a rejected candidate does not stay open.
util::Result<Loaded*> load_from(const fs::path& path) {
    // Clears any older error, so that the text read after a failed dlopen belongs to this call.
    dlerror();
    // RTLD_NOW resolves the symbols here, so an unresolved one shows up as a load error and not in
    // the middle of a later call. RTLD_LOCAL keeps the library's symbols from being used to
    // resolve libraries loaded afterwards.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = dlerror();
        return util::err(e ? e : "dlopen failed");
    }
    auto get_base = reinterpret_cast<ort::GetApiBaseFn>(dlsym(h, "OrtGetApiBase"));
    if (!get_base) {
        dlclose(h);
        return util::err("'" + path.string() + "' does not export OrtGetApiBase");
    }
    const ort::OrtApiBase* base = get_base();
    // A null base or a missing version function gives an empty text, which parse_version refuses.
    // Past that test base is therefore not null. The text is copied, so error messages can still
    // use it after dlclose.
    std::string version = base && base->GetVersionString ? base->GetVersionString() : "";
    auto parsed = parse_version(version);
    // API version N first shipped in ONNX Runtime 1.N.
    if (!parsed) {
        dlclose(h);
        return util::err("ONNX Runtime at '" + path.string() + "' reports the unrecognised version '" + version + "'");
    }
    // Compares numbers, not text, so 1.9 counts as older than 1.13. With kApiVersion at 13,
    // "1.12.1" is refused while "1.13.0", "1.30.0" and any 2.x go on to GetApi.
    if (parsed->first < 1 || (parsed->first == 1 && parsed->second < static_cast<int>(ort::kApiVersion))) {
        dlclose(h);
        return util::err("ONNX Runtime '" + version + "' at '" + path.string() + "' is older than 1." +
                         std::to_string(ort::kApiVersion) + " (API version " + std::to_string(ort::kApiVersion) +
                         "), which this program needs");
    }
    // The library has the last word: a release that is new enough may still answer null for this
    // table version.
    const void* api = base->GetApi(ort::kApiVersion);
    if (!api) {
        dlclose(h);
        return util::err("ONNX Runtime " + version + " at '" + path.string() + "' does not offer API version " +
                         std::to_string(ort::kApiVersion));
    }
    auto* l = new Loaded{h, static_cast<const void* const*>(api), nullptr, version};
    return l;
}

}  // namespace

std::vector<fs::path> library_candidates() {
    // The order of this list is the order of preference, since ensure_loaded stops at the first
    // library that loads. An environment variable set to an empty text counts as unset.
    std::vector<fs::path> out;
    // An explicit choice is the only one tried.
    if (const char* env = std::getenv("FARROWLUNE_ONNXRUNTIME_LIB"); env && *env) return {fs::path(env)};
    std::error_code ec;
    // If the link cannot be read, both folder candidates are dropped and the loader's search
    // remains. An executable /opt/app/bin/tool gives /opt/app/bin/libonnxruntime.so.1, then
    // /opt/app/lib/libonnxruntime.so.1.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back(exe.parent_path() / "libonnxruntime.so.1");
        out.push_back(exe.parent_path().parent_path() / "lib" / "libonnxruntime.so.1");
    }
    out.emplace_back("libonnxruntime.so.1");  // the loader's own search path
    return out;
}

// Holds the lock for the whole load, so a second caller waits and then gets the stored version.
util::Result<std::string> ensure_loaded() {
    std::lock_guard lock(g_load_mutex);
    if (g_loaded) return g_loaded->version;
    // Gathers the reason each candidate was refused, joined by "; ", so the final error explains
    // the whole search.
    std::string tried;
    Loaded* l = nullptr;
    for (const auto& candidate : library_candidates()) {
        // A bare file name goes to the loader's search; a path must exist.
        if (candidate.has_parent_path() && !fs::exists(candidate)) {
            if (!tried.empty()) tried += "; ";
            tried += "'" + candidate.string() + "' does not exist";
            continue;
        }
        // A library that is broken or too old does not end the search; its error is noted and the
        // next candidate gets its turn.
        auto r = load_from(candidate);
        if (r.ok()) {
            l = r.value();
            logging::debug(kTarget, "Loaded ONNX Runtime", {logging::disp("version", l->version),
                                                            logging::path("path", candidate)});
            break;
        }
        if (!tried.empty()) tried += "; ";
        tried += r.error();
    }
    if (!l) {
        return util::err("ONNX Runtime library libonnxruntime.so.1 could not be loaded (run scripts/setup, or set "
                         "FARROWLUNE_ONNXRUNTIME_LIB): " + (tried.empty() ? std::string("not found") : tried));
    }
    // The status helpers need the table before the environment exists.
    g_loaded = l;
    ort::OrtEnv* env = nullptr;
    std::string e = take_status(*l, l->fn<ort::CreateEnvFn>(ort::slot::CreateEnv)(ort::kLogError, "farrowlune", &env));
    if (!e.empty()) {
        // Without this reset the next call would report success with no environment behind it.
        g_loaded = nullptr;
        return util::err("Failed to create the ONNX Runtime environment: " + e);
    }
    // The outcome is ignored on purpose, as a failure here does not stop the runtime from working.
    // take_status is still needed to release a returned status.
    take_status(*l, l->fn<ort::DisableTelemetryEventsFn>(ort::slot::DisableTelemetryEvents)(env));
    l->env = env;
    return l->version;
}

// Takes ownership of value. data must point into that same value, because nothing else keeps it
// alive.
OutputTensor::OutputTensor(ort::OrtValue* value, const float* data, std::vector<int64_t> shape)
    : m_value(value), m_data(data), m_shape(std::move(shape)) {}
// Emptying the source's handle leaves one owner, so the value is released once. The source keeps
// its old data pointer, which must not be read after the move.
OutputTensor::OutputTensor(OutputTensor&& o) noexcept
    : m_value(std::exchange(o.m_value, nullptr)), m_data(o.m_data), m_shape(std::move(o.m_shape)) {}
OutputTensor::~OutputTensor() { Releaser<ort::OrtValue, ort::slot::ReleaseValue>()(m_value); }

Session::~Session() { Releaser<ort::OrtSession, ort::slot::ReleaseSession>()(m_session); }

// Each TRY_STATUS may leave early; the owning wrappers then release whatever was built so far.
util::Result<std::unique_ptr<Session>> Session::open(const fs::path& model_file, const SessionSettings& settings) {
    TRY_STATUS(ensure_loaded());
    const Loaded& l = lib();

    ort::OrtSessionOptions* raw_opts = nullptr;
    TRY_STATUS(check(l.fn<ort::CreateSessionOptionsFn>(ort::slot::CreateSessionOptions)(&raw_opts),
                     "Failed to create session options"));
    SessionOptionsPtr opts(raw_opts);
    auto* o = opts.get();
    TRY_STATUS(check(l.fn<ort::SetNumThreadsFn>(ort::slot::SetIntraOpNumThreads)(o, settings.intra_op_threads),
                     "Failed to set the intra-op thread count"));
    TRY_STATUS(check(l.fn<ort::SetNumThreadsFn>(ort::slot::SetInterOpNumThreads)(o, settings.inter_op_threads),
                     "Failed to set the inter-op thread count"));
    // Graph nodes run one after another in this mode, so parallel work comes from the intra-op
    // threads.
    TRY_STATUS(check(l.fn<ort::SetSessionExecutionModeFn>(ort::slot::SetSessionExecutionMode)(o, ort::kSequential),
                     "Failed to set the execution mode"));
    TRY_STATUS(check(l.fn<ort::SetSessionGraphOptimizationLevelFn>(ort::slot::SetSessionGraphOptimizationLevel)(
                         o, ort::kOptAll),
                     "Failed to set the graph optimisation level"));
    // Idle worker threads would otherwise busy-wait after every run.
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
        TRY_STATUS(check(l.fn<ort::AddSessionConfigEntryFn>(ort::slot::AddSessionConfigEntry)(o, key, "0"),
                         "Failed to turn off thread spinning"));
    }

    ort::OrtSession* raw = nullptr;
    TRY_STATUS(check(l.fn<ort::CreateSessionFn>(ort::slot::CreateSession)(l.env, model_file.c_str(), o, &raw),
                     "Failed to load the model '" + model_file.string() + "'"));
    // Owned at once, so a failure while reading the names below still releases the session. The
    // constructor is private, which rules out make_unique.
    std::unique_ptr<Session> s(new Session(raw));

    // The default allocator belongs to the library and must not be released.
    ort::OrtAllocator* alloc = nullptr;
    TRY_STATUS(check(l.fn<ort::GetAllocatorWithDefaultOptionsFn>(ort::slot::GetAllocatorWithDefaultOptions)(&alloc),
                     "Failed to get the default allocator"));
    // Serves inputs and outputs alike, since both name slots share one signature.
    auto name_of = [&](int slot, size_t i) -> util::Result<std::string> {
        char* name = nullptr;
        TRY_STATUS(check(l.fn<ort::SessionGetNameFn>(slot)(raw, i, alloc, &name), "Failed to read a graph name"));
        std::string out = name ? name : "";
        // The name was allocated by alloc and must go back to it, after the copy above.
        take_status(l, l.fn<ort::AllocatorFreeFn>(ort::slot::AllocatorFree)(alloc, name));
        return out;
    };

    size_t n_in = 0, n_out = 0;
    TRY_STATUS(check(l.fn<ort::SessionGetCountFn>(ort::slot::SessionGetInputCount)(raw, &n_in),
                     "Failed to count the model inputs"));
    TRY_STATUS(check(l.fn<ort::SessionGetCountFn>(ort::slot::SessionGetOutputCount)(raw, &n_out),
                     "Failed to count the model outputs"));
    for (size_t i = 0; i < n_in; ++i) {
        TensorInfo info;
        TRY_ASSIGN(info.name, name_of(ort::slot::SessionGetInputName, i));
        ort::OrtTypeInfo* raw_ti = nullptr;
        TRY_STATUS(check(l.fn<ort::SessionGetInputTypeInfoFn>(ort::slot::SessionGetInputTypeInfo)(raw, i, &raw_ti),
                         "Failed to read the type of input '" + info.name + "'"));
        TypeInfoPtr ti(raw_ti);
        // Stays null for an input that is not a tensor, such as a sequence; its entry then keeps
        // element type 0 and no dims. Otherwise it is a view into ti and is not released
        // separately.
        const ort::OrtTensorTypeAndShapeInfo* tensor = nullptr;
        TRY_STATUS(check(l.fn<ort::CastTypeInfoToTensorInfoFn>(ort::slot::CastTypeInfoToTensorInfo)(raw_ti, &tensor),
                         "Failed to read the type of input '" + info.name + "'"));
        if (tensor) {
            size_t rank = 0;
            TRY_STATUS(check(l.fn<ort::GetTensorElementTypeFn>(ort::slot::GetTensorElementType)(tensor, &info.element_type),
                             "Failed to read an input element type"));
            TRY_STATUS(check(l.fn<ort::GetDimensionsCountFn>(ort::slot::GetDimensionsCount)(tensor, &rank),
                             "Failed to read an input rank"));
            // The library writes rank numbers into this buffer, so it must be sized first. A
            // scalar has rank 0 and leaves it empty.
            info.dims.resize(rank);
            TRY_STATUS(check(l.fn<ort::GetDimensionsFn>(ort::slot::GetDimensions)(tensor, info.dims.data(), rank),
                             "Failed to read input dimensions"));
        }
        s->m_inputs.push_back(std::move(info));
    }
    // Only the names are kept for outputs; run checks the element type of the result.
    for (size_t i = 0; i < n_out; ++i) {
        TRY_ASSIGN(auto name, name_of(ort::slot::SessionGetOutputName, i));
        s->m_outputs.push_back(std::move(name));
    }
    return s;
}

util::Result<OutputTensor> Session::run(const std::vector<Int64Input>& inputs, const std::string& output) const {
    const Loaded& l = lib();
    ort::OrtMemoryInfo* raw_mem = nullptr;
    TRY_STATUS(check(l.fn<ort::CreateCpuMemoryInfoFn>(ort::slot::CreateCpuMemoryInfo)(ort::kArenaAllocator,
                                                                                        ort::kMemTypeDefault, &raw_mem),
                     "Failed to create CPU memory info"));
    MemoryInfoPtr mem(raw_mem);

    // values owns the tensors until run returns, while value_ptrs and names are the parallel
    // arrays the C call expects. The names point into the strings of inputs.
    std::vector<ValuePtr> values;
    std::vector<const ort::OrtValue*> value_ptrs;
    std::vector<const char*> names;
    for (const auto& in : inputs) {
        // Two rows of eight columns make 16 numbers, so 128 bytes are declared for the tensor.
        int64_t shape[2] = {in.rows, in.cols};
        ort::OrtValue* v = nullptr;
        // The tensor borrows the caller's buffer, which outlives the run.
        TRY_STATUS(check(l.fn<ort::CreateTensorWithDataAsOrtValueFn>(ort::slot::CreateTensorWithDataAsOrtValue)(
                             mem.get(), const_cast<int64_t*>(in.data),
                             static_cast<size_t>(in.rows * in.cols) * sizeof(int64_t), shape, 2, ort::kInt64, &v),
                         "Failed to create the input tensor '" + in.name + "'"));
        values.emplace_back(v);
        value_ptrs.push_back(v);
        names.push_back(in.name.c_str());
    }
    const char* out_name = output.c_str();
    // Left null, which asks the library to allocate the output itself.
    ort::OrtValue* out = nullptr;
    TRY_STATUS(check(l.fn<ort::RunFn>(ort::slot::Run)(m_session, nullptr, names.data(), value_ptrs.data(),
                                                       value_ptrs.size(), &out_name, 1, &out),
                     "Inference failed"));
    ValuePtr out_value(out);

    ort::OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY_STATUS(check(l.fn<ort::GetTensorTypeAndShapeFn>(ort::slot::GetTensorTypeAndShape)(out, &raw_info),
                     "Failed to read the output shape"));
    ShapeInfoPtr info(raw_info);
    int type = 0;
    size_t rank = 0;
    TRY_STATUS(check(l.fn<ort::GetTensorElementTypeFn>(ort::slot::GetTensorElementType)(raw_info, &type),
                     "Failed to read the output element type"));
    // Must come before the data is cast to float below. An int64 output, for instance, ends here
    // with "element type 7, not float".
    if (type != ort::kFloat) {
        return util::err("Model output '" + output + "' has element type " + std::to_string(type) + ", not float");
    }
    TRY_STATUS(check(l.fn<ort::GetDimensionsCountFn>(ort::slot::GetDimensionsCount)(raw_info, &rank),
                     "Failed to read the output rank"));
    std::vector<int64_t> shape(rank);
    TRY_STATUS(check(l.fn<ort::GetDimensionsFn>(ort::slot::GetDimensions)(raw_info, shape.data(), rank),
                     "Failed to read the output dimensions"));
    void* data = nullptr;
    TRY_STATUS(check(l.fn<ort::GetTensorMutableDataFn>(ort::slot::GetTensorMutableData)(out, &data),
                     "Failed to read the output data"));
    // Ownership passes to the result, and data stays valid because the value itself does not move.
    // On the earlier returns out_value releases it.
    return OutputTensor(out_value.release(), static_cast<const float*>(data), std::move(shape));
}

}  // namespace embeddings::onnx
