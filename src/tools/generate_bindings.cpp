// Prints the front end's typed command wrappers, generated from the command
// catalogue so the two cannot drift. `scripts/gen-bindings` writes the output
// to frontend/src/ipc/commands.ts; a test checks the committed file matches.

#include <cctype>
#include <iostream>
#include <regex>
#include <set>
#include <string>

#include "lib/command_catalogue.h"

namespace {

std::string camel(std::string_view snake) {
    std::string out;
    bool up = false;
    for (char c : snake) {
        if (c == '_') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}

std::string ts_arg_type(std::string_view t) {
    if (t == "string") return "string";
    if (t == "bool") return "boolean";
    if (t == "i64" || t == "i32" || t == "u32" || t == "u64" || t == "usize" || t == "f64" || t == "f32")
        return "number";
    if (t == "string[]") return "string[]";
    if (t == "i64[]") return "number[]";
    if (t == "map<string,string>") return "Partial<Record<string, string>>";
    if (t == "json") return "unknown";
    if (t == "channel") return "Channel<string>";
    if (t.rfind("record:", 0) == 0) return std::string(t.substr(7));
    return "unknown";
}

const std::set<std::string> kBuiltin = {"string", "number", "boolean", "null", "unknown", "Record", "Partial",
                                        "Channel", "Array"};

void collect_types(const std::string& ts, std::set<std::string>& out) {
    static const std::regex ident("[A-Za-z_][A-Za-z0-9_]*");
    for (auto it = std::sregex_iterator(ts.begin(), ts.end(), ident); it != std::sregex_iterator(); ++it) {
        std::string name = it->str();
        if (!kBuiltin.count(name) && std::isupper(static_cast<unsigned char>(name[0]))) out.insert(name);
    }
}

}  // namespace

int main() {
    const auto& cat = lib::command_catalogue();
    std::set<std::string> types;
    types.insert("UiConfigPatchError");
    for (const auto& c : cat) {
        collect_types(std::string(c.ts_result), types);
        for (const auto& a : c.args) collect_types(ts_arg_type(a.type), types);
    }

    std::cout << "// Generated from the core's command catalogue by `scripts/gen-bindings`. Do not edit.\n\n";
    std::cout << "import { invoke, type Channel } from \"./core\";\n";
    std::cout << "import type {\n";
    for (const auto& t : types) std::cout << "  " << t << ",\n";
    std::cout << "} from \"./types\";\n\n";
    std::cout << "export type Result<T, E> =\n  | { status: \"ok\"; data: T }\n  | { status: \"error\"; error: E };\n\n";
    std::cout << "async function fallible<T, E>(call: Promise<T>): Promise<Result<T, E>> {\n"
                 "  try {\n"
                 "    return { status: \"ok\", data: await call };\n"
                 "  } catch (e) {\n"
                 "    // A script error is a failure of the bridge, not a value from the core.\n"
                 "    if (e instanceof Error) throw e;\n"
                 "    return { status: \"error\", error: e as E };\n"
                 "  }\n"
                 "}\n\n";
    std::cout << "export const commands = {\n";
    for (const auto& c : cat) {
        std::string params, obj;
        for (const auto& a : c.args) {
            if (!params.empty()) params += ", ";
            params += std::string(a.key) + ": " + ts_arg_type(a.type) + (a.optional ? " | null" : "");
            if (!obj.empty()) obj += ", ";
            obj += std::string(a.key);
        }
        std::string call = "invoke<" + std::string(c.ts_result) + ">(\"" + std::string(c.name) + "\"" +
                           (obj.empty() ? "" : ", { " + obj + " }") + ")";
        std::string err = c.name == "patch_ui_config" ? "UiConfigPatchError" : "string";
        std::cout << "  " << camel(c.name) << "(" << params << "): ";
        if (c.can_fail == lib::CanFail::No) {
            std::cout << "Promise<" << c.ts_result << "> {\n    return " << call << ";\n  },\n";
        } else {
            std::cout << "Promise<Result<" << c.ts_result << ", " << err << ">> {\n    return fallible(" << call
                      << ");\n  },\n";
        }
    }
    std::cout << "};\n\nexport const COMMAND_NAMES = [\n";
    for (const auto& c : cat) std::cout << "  \"" << c.name << "\",\n";
    std::cout << "] as const;\n";
    return 0;
}
