// The passwords of .netrc entries in the worker log's redaction.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// Whether the lower-case text may hold a .netrc entry: "machine" or "default" and "password" or
// "account" in it.
bool may_hold_netrc_entry(std::string_view lower);

// The password and account values of .netrc entries ("machine h login u password p", "default
// login u password p", written over one line or many): any value goes, whatever it reads like, up
// to the next keyword, the end of its line or a quote. "password" counts after "login <user>" in an
// entry, or right after "machine <host>" when the host is dotted or numbered, so that "machine
// learning" in a sentence opens no entry of its own.
std::string redact_netrc_passwords(std::string_view text);

}  // namespace velkor::redaction
