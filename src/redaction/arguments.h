// Literals that code hands a call as a secret, in the worker log's redaction: after the secret's
// quoted name, at a credential's place among a call's arguments, or as PowerShell's secure string.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor::redaction {

// The literal after a quoted secret name as the first argument of a call: "define('DB_PASSWORD',
// '...')", "setenv(\"API_TOKEN\", \"...\")", "props.setProperty(\"db.password\", \"...\")". A
// literal that starts a concatenation ("'Bearer ' + token"), code and settings stay.
std::string redact_secret_arguments(std::string_view text);

// The literal a call takes as a credential by its place: "Fernet(b'...')", "NetworkCredential(\"u\",
// \"...\")", "HTTPBasicAuth('u', '...')", "auth=('u', '...')", "server.login(u, '...')",
// "DriverManager.getConnection(url, u, '...')", "new PDO($dsn, u, '...')". Variables stay.
std::string redact_credential_arguments(std::string_view text);

// The literal that PowerShell's ConvertTo-SecureString makes a secure string of
// ("ConvertTo-SecureString \"...\" -AsPlainText"); a variable stays.
std::string redact_secure_string_literals(std::string_view text);

}  // namespace velkor::redaction
