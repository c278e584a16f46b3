#pragma once
// ONNX Runtime, loaded at run time from libonnxruntime.so.1 (the prebuilt
// library of the onnxruntime-node package, copied beside the executables).
// Everything the embedding runtime needs: one process-wide environment, a
// session per model file, int64 inputs and one float output per run. Every
// handle is owned by a RAII wrapper; every failing call becomes an error text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace embeddings::ort {
struct OrtSession;
struct OrtValue;
}  // namespace embeddings::ort

namespace embeddings::onnx {

// Where the library is looked for: $FARROWLUNE_ONNXRUNTIME_LIB alone when set,
// else the executable's own folder, its "lib" sibling, then the loader's
// search path.
std::vector<std::filesystem::path> library_candidates();

// Loads the library and its API table once per process (a failure is retried
// on the next call). Returns the library's version text.
util::Result<std::string> ensure_loaded();

struct SessionSettings {
    int intra_op_threads = 1;
    int inter_op_threads = 1;
};

struct TensorInfo {
    std::string name;
    int element_type = 0;          // ONNX element type number (1 float, 7 int64)
    std::vector<int64_t> dims;     // -1 for a symbolic dimension
};

// A float tensor produced by a run; its data lives as long as this object.
class OutputTensor {
public:
    OutputTensor(ort::OrtValue* value, const float* data, std::vector<int64_t> shape);
    ~OutputTensor();
    OutputTensor(OutputTensor&& o) noexcept;
    OutputTensor& operator=(OutputTensor&&) = delete;
    OutputTensor(const OutputTensor&) = delete;
    const std::vector<int64_t>& shape() const { return m_shape; }
    const float* data() const { return m_data; }

private:
    ort::OrtValue* m_value;
    const float* m_data;
    std::vector<int64_t> m_shape;
};

// An int64 input of shape [rows, cols], row-major.
struct Int64Input {
    std::string name;
    const int64_t* data;
    int64_t rows;
    int64_t cols;
};

class Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    static util::Result<std::unique_ptr<Session>> open(const std::filesystem::path& model_file,
                                                       const SessionSettings& settings);

    const std::vector<TensorInfo>& inputs() const { return m_inputs; }
    const std::vector<std::string>& outputs() const { return m_outputs; }

    // Runs the graph on the given inputs and returns the named float output.
    util::Result<OutputTensor> run(const std::vector<Int64Input>& inputs, const std::string& output) const;

private:
    explicit Session(ort::OrtSession* s) : m_session(s) {}
    ort::OrtSession* m_session;
    std::vector<TensorInfo> m_inputs;
    std::vector<std::string> m_outputs;
};

}  // namespace embeddings::onnx
