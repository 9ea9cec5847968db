// Writing manual pages in roff with the man macros: escaping and the few requests the pages use.
#pragma once

#include <string>
#include <string_view>

namespace kiv::docs {

// Text as it may stand in a roff line: backslashes, minus signs and characters beyond ASCII
// escaped, and a leading "." or "'" kept from reading as a request.
std::string Escape(std::string_view text);

std::string Bold(std::string_view text);
std::string Italic(std::string_view text);

// The page header. Hyphenation and justification are off: option names are never split.
std::string TitleHeader(std::string_view name, std::string_view section, std::string_view source,
                        std::string_view manual);
std::string Section(std::string_view title);
std::string Subsection(std::string_view title);
// Plain text in which each line of `text` starts a new output line.
std::string Lines(std::string_view text);
// A paragraph of such text.
std::string Paragraph(std::string_view text);
// An indented entry: `tag` (already roff) on its own line, then plain text.
std::string Entry(std::string_view tag, std::string_view text);

}  // namespace kiv::docs
