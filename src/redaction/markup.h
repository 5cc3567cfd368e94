// Values of XML elements and attributes named as secrets in the worker log's redaction, as .NET's,
// NuGet's, Maven's, Spring's and Ant's settings files write them.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// The value attribute of an element whose key or name attribute names a secret, as .NET's and
// NuGet's settings and Spring's and Ant's properties write them ("<add key=\"StorageAccountKey\"
// value=\"...\"/>", "<property name=\"password\" value=\"...\"/>"), or the element's text when it
// has no value attribute ("<entry key=\"password\">...</entry>"). Code and settings stay.
std::string redact_secret_attributes(std::string_view text);

// Values of elements whose name says they hold a secret: Maven's and NuGet's settings files
// ("<password>...</password>", "<privateKey>"), "<token>", "<apiKey>" and the like. A likely
// name ("<sortKey>name</sortKey>") loses only a value that is no ordinary text.
std::string redact_secret_elements(std::string_view text);

}  // namespace velkor::redaction
