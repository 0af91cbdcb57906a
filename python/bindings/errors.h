#pragma once

#include <memory>
#include <string>

#include "bind_common.h"

namespace velora {

/// Makes the core's exceptions Python exceptions of the binding library's standard types, with
/// the message decoded as UTF-8 with replacement characters: the JSON library quotes the bytes
/// it choked on, and a strict decoding would replace the real error by a UnicodeDecodeError.
void registerErrorTranslation();

/// The `Simulator` constructor as Python calls it. A path that holds a NUL byte is refused with
/// ValueError (the file system would see only the part before it, another file). A failure in
/// a file keeps its type and message and gains `velora_file`, `velora_key` (or None) and a note.
std::unique_ptr<simulator::Simulator> buildSimulator(const simulator::PathToJson& paths);

/// The `PathToJson(file)` constructor, with the same refusal and the same attributes.
std::unique_ptr<simulator::PathToJson> readPathToJson(const std::string& file);

}  // namespace velora
