#pragma once
// The declarative table of every command the front end can call: name, owning
// subsystem, how it runs, whether it can fail, which shell state it needs and
// its JSON arguments in declaration order. The dispatcher decodes arguments
// from this table and the TypeScript wrappers are generated from it, so the
// two sides cannot drift. Immutable after start-up; safe from any thread.

#include <string_view>
#include <vector>

namespace lib {

enum class Exec { Sync, Async };
enum class CanFail { No, Yes };
// Shell-provided state a command takes besides its JSON arguments.
enum class NeedsState { None, Clips };

struct ArgSpec {
    std::string_view key;   // lowerCamelCase key in the argument object
    // One of: "string", "i64", "i32", "u32", "u64", "usize", "f64", "f32", "bool",
    // "string[]", "i64[]", "map<string,string>", "json", "channel",
    // or "record:Name" for a record of the owning subsystem.
    std::string_view type;
    bool optional = false;
};

struct CommandSpec {
    std::string_view name;
    std::string_view subsystem;   // owning module, e.g. "shell", "settings", "feeds"
    Exec exec;
    CanFail can_fail;
    NeedsState state;
    std::vector<ArgSpec> args;
    std::string_view ts_result;   // TypeScript type of the success value, e.g. "Clip | null"
};

// All commands, in table order.
const std::vector<CommandSpec>& command_catalogue();

}  // namespace lib
