// HTML pages, and PDF requests, which the host cannot print: the page is prepared in a private
// temporary folder, the folder is removed, and the request fails with a fixed text.
// Stateless; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velkor::document_artifacts {

// The answer of every PDF request that got as far as preparing its page.
inline constexpr std::string_view kNoPdfBrowserText = "No Chromium or Edge browser was found for PDF generation.";

// One self-contained printable page (Letter paper, inline style sheet): the escaped title in
// <title>, then one element per text block, runs of bullets wrapped in one list. Never fails.
std::string render_html(std::string_view title, std::string_view text);

// Always an error: a folder's or the source page's failure, else kNoPdfBrowserText. Never
// touches the target; leaves no temporary folder behind.
Result<void> render_pdf(std::string_view title, std::string_view text, const std::filesystem::path& target);

}  // namespace velkor::document_artifacts
