// Passwords that command lines carry as program options, for the worker log's redaction:
// "mysql -pS3cret", "sshpass -p S3cret", "docker login -p S3cret", "curl -u user:S3cret",
// "lftp -u user,S3cret", "echo S3cret | sudo -S", "htpasswd -b file user S3cret",
// "openssl ... -pass pass:S3cret" and the like keep their program,
// options and user names while the password becomes "[REDACTED]". Other programs' same-looking
// options ("ssh -p 22", "mkdir -p", "git log -p") stay as they are.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// False only when the text holds no such option for sure: without a "-", a "/", "pass:",
// "config", "password", "passwd", "net ", "mc ", "login ", "<<<", ">", "|", Redis's "requirepass",
// "masterauth" or "AUTH", "secret", or the names "rabbitmqctl", "wpa_passphrase" or "setx" it
// holds none.
bool may_hold_command_password(std::string_view text);

// The text with the password of each recognised option replaced by "[REDACTED]". The text is read
// as commands separated by ";", "&", "|" or line ends, each a list of blank-separated words; a
// word names its program once its folders, quotes and anything up to a "=" or "?" are set aside
// ("/usr/bin/mysql", "'mysql", "?cmd=mysql"), and the options after it are read as that program
// reads them. A value that opens with a quote runs to its closing quote, blanks and all.
std::string redact_command_passwords(std::string_view text);

// Whether the lower-case text may hold a send of expect's ("send" and "expect" in it).
bool may_hold_expect_send(std::string_view lower);

// What expect's "send" types in answer to a prompt for a secret: the string sent after an
// "expect" whose pattern asks for a password, passphrase, token, PIN or key ("expect
// \"password:\"; send \"S3cret\\r\"" keeps its "\\r"). Other sends ("send \"yes\\r\"") and
// variables ("send \"$pw\\r\"") stay.
std::string redact_expect_sends(std::string_view text);

}  // namespace velkor::redaction
