#include "redaction/protocols.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redaction_cases.h"

namespace velkor::redaction {
namespace {

using velkor::testing::expect_each_hidden;
using velkor::testing::expect_each_kept;
using velkor::testing::RoadCase;

// A protocol's command word, or a stored procedure, takes its secret by place.
TEST(RedactProtocolSecrets, HidesArgumentsTakenByPlace) {
  const RoadCase cases[] = {
      {"ftp> quote PASS Gq4!rVx8", "Gq4!rVx8", "quote PASS"},
      {"+OK ready\r\nUSER jan\r\n+OK\r\nPASS Po3-Kq9zR\r\n+OK logged in", "Po3-Kq9zR", "USER jan"},
      {"C: x7 LOGIN maria \"Qx3#Imap-8\"\r\nS: x7 OK", "Qx3#Imap-8", "x7 LOGIN maria"},
      {"/msg nickserv identify Zb5$wQe1", "Zb5$wQe1", "/msg nickserv identify"},
      {"/ns IDENTIFY mynick Hn8@vTc3", "Hn8@vTc3", "mynick"},
      {"PRIVMSG NickServ :IDENTIFY Rk2%mWq7", "Rk2%mWq7", "PRIVMSG NickServ"},
      {"/msg NickServ REGISTER Jp6^xLa9 me@mail.example", "Jp6^xLa9", "me@mail.example"},
      {"/oper admin Op7!rTz4", "Op7!rTz4", "/oper admin"},
      {"EXEC master.dbo.sp_addlogin N'etl', N'Etl#Load42', N'Staging'", "Etl#Load42", "N'etl'"},
      {"EXEC sp_password 'Old#Pw11', 'New#Pw22', 'report_user'", "Old#Pw11", "'report_user'"},
      {"EXEC sp_password 'Old#Pw11', 'New#Pw22', 'report_user'", "New#Pw22", "'report_user'"},
      {"EXEC sp_password @old = NULL, @new = 'N3w!Sp-Pw', @loginame = 'app';", "N3w!Sp-Pw", "'app'"},
      {"exec sp_setapprole 'Auditors', 'Aud!tR0le2';", "Aud!tR0le2", "'Auditors'"},
      {"sp_change_users_login 'Auto_Fix', 'webuser', NULL, 'W3b!Fix9'", "W3b!Fix9", "'webuser'"},
      // Directives and the lines of secrets files.
      {"rocommunity N0c#Read 10.0.0.0/8", "N0c#Read", "10.0.0.0/8"},
      {"%any %any : PSK \"Str0ng!Psk-44\"", "Str0ng!Psk-44", "%any %any : PSK"},
      {"carol@vpn.example : EAP \"Car0l#Eap\"", "Car0l#Eap", "carol@vpn.example"},
      {"[mail.isp.example]:587 relay@corp.example:Rel4y!Pw", "Rel4y!Pw", "relay@corp.example:"},
      {"smtp.sendgrid.net apikey:Sg7-Kd2!rTz", "Sg7-Kd2!rTz", "smtp.sendgrid.net apikey:"},
      {"\"vpnuser\" pptpd \"Chap!Pw77\" *", "Chap!Pw77", "pptpd"},
      {"alice * Al1ce-Ppp9 10.0.0.5", "Al1ce-Ppp9", "10.0.0.5"},
      // A directive named as a secret with its value alone, and a user key's "name:secret".
      {"uri ldap://ldap.corp.example\nbindpw Nsl4!Bind", "Nsl4!Bind", "bindpw"},
      {"sshfs-opts -o user=ops:Fs9!Mount,allow_other", "Fs9!Mount", "user=ops:"},
      {"peer relay.corp.example login=proxy:Sq7#Peer", "Sq7#Peer", "login=proxy:"},
      // Redis's AUTH with or without its user, also typed through printf; an ftp script's user
      // line; a configuration line's secret word and "user:secret".
      {"AUTH cache-user Rc7!sQz4Wp", "Rc7!sQz4Wp", "AUTH cache-user"},
      {"printf 'AUTH Rc7!sQz4Wp\r\nPING\r\n' | nc 127.0.0.1 6379", "Rc7!sQz4Wp", "| nc 127.0.0.1 6379"},
      {"ftp -n files.example <<EOF\nuser uploader Ft9!pQz2Lx\nput a.txt\nbye\nEOF", "Ft9!pQz2Lx", "user uploader"},
      {"listen stats\n    bind *:8404\n    stats auth ops:Hp7!xQz2Lm", "Hp7!xQz2Lm", "stats auth ops:"},
      // A network device's secret after its encryption type.
      {"username netops privilege 15 secret 0 Falcon$Ridge44", "Falcon$Ridge44", "secret 0"},
      {"enable password 7 0822455D0A16", "0822455D0A16", "enable password 7"},
  };
  expect_each_hidden(cases);
}

// Test runners' reports, commands without their secret and procedures handed variables stay.
TEST(RedactProtocolSecrets, LeavesReportsAndVariables) {
  const std::string cases[] = {
      "--- PASS: TestLogin (0.01s)\nPASS\nok  \texample.com/auth\t0.012s",
      "PASS src/auth/login.test.ts (5.2 s)",
      "PASS integration suite (12 tests)",
      "USER anonymous\r\n331 Please specify the password.\r\nPASS\r\n",
      "/msg NickServ HELP IDENTIFY",
      "/msg NickServ IDENTIFY <password>",
      "a1 LOGIN {5}",
      "EXEC sp_helplogins 'app_user';",
      "EXEC sp_password NULL, @newpwd, 'report_user'",
      "EXEC sp_addlogin @loginame, @passwd",
      "Please LOGIN again later",
      "relayhost = [smtp.example.org]:587",
      "10.0.0.5 db.internal db",
      "route add default 10.0.0.1",
      "api.example.org 443:tcp",
      "conn home\n  authby=secret\n  left=%defaultroute",
      "password required",
      "token expired",
      "Secrets 2024",
      "credentials v2.1",
      "mount -o user=ops,uid=1000 /dev/sdb1 /mnt",
      "psql --set=login=db:5432",
      "250-AUTH LOGIN PLAIN\r\nAUTH LOGIN\r\n334 VXNlcm5hbWU6",
      "user alice logged in at 09:00 from the office",
      "stats auth admin:${STATS_PASSWORD}",
      "  flags.json: '{\"newCheckout\": true, \"tokenRefresh\": \"enabled\"}'",
  };
  expect_each_kept(cases);
}

}  // namespace
}  // namespace velkor::redaction
