// Text forms of a visual: fenced block, notebook fragment, preview page.
#pragma once

#include <string>

#include "../core/visualization.hpp"

namespace orvanta::py {

// The fixed module's binding works on the fixed module's types throughout.
using namespace ::orvanta::fixed;

std::string fenced_block(const VisualSpec& spec);
std::string fragment_id();
std::string notebook_fragment(const VisualSpec& spec);
std::string preview_page(const VisualSpec& spec);

// Writes the page to a new temporary file, opens it in the browser and
// announces the path on standard output, all through Python's own modules.
void open_preview(const VisualSpec& spec);

// Writes text to the process's standard output stream and flushes it.
void write_stdout(const std::string& text);

}  // namespace orvanta::py
