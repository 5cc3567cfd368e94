#include "redaction/clauses.h"

#include <gtest/gtest.h>

#include <string>

#include "redaction/redaction.h"

namespace velkor::redaction {
namespace {

struct ClauseCase {
  std::string in;
  std::string secret;
};

// The value told anywhere in the label's clause goes, whatever words stand between.
TEST(RedactClauses, HidesTheValueToldInTheClause) {
  const ClauseCase cases[] = {
      {"Das Passwort für die Datenbank heißt seit gestern Elbe#Brücke3", "Elbe#Brücke3"},
      {"Le mot de passe de la box a été changé en Crepe!Nantes4", "Crepe!Nantes4"},
      {"La contraseña del correo ahora será Paella#Valencia8", "Paella#Valencia8"},
      {"A senha nova do servidor agora é Feijoada-Rio77", "Feijoada-Rio77"},
      {"Het wachtwoord voor de server wordt vanaf nu Gouda!Kaas12", "Gouda!Kaas12"},
      {"Hasłem do bazy jest teraz Oscypek#55", "Oscypek#55"},
      {"Пароль от базы я сменил на Tundra-Ural42", "Tundra-Ural42"},
      {"本番サーバーのパスワードをKyoto#794に変えました", "Kyoto#794"},
      {"生产库的密码已经换成 Xian-Bingma1974 了", "Xian-Bingma1974"},
      {"운영 서버 비밀번호를 Jeju#Island9 로 변경했습니다", "Jeju#Island9"},
      {"the prod db password, after the rotation, ended up as Quartz-Lime-93", "Quartz-Lime-93"},
      // A value with a dot in it that ends in no name of letters is no host.
      {"Yeni Wi-Fi şifresi belli oldu: Kapadokya.Balon27 olarak ayarlandı", "Kapadokya.Balon27"},
      // Recovery codes in groups, and a short label as a word of its own.
      {"Se o GitHub pedir, usa este código de recuperação: 4k9qz-7mw2p (uso único)", "4k9qz-7mw2p"},
      {"here is my backup code 8f2kq-3x9wz, burn it after", "8f2kq-3x9wz"},
      {"de herstelcode voor het gedeelde 2FA-account is 7Q4M-K9ZP-2WXR-T8LB. Bewaar hem.", "7Q4M-K9ZP-2WXR-T8LB"},
      {"VPN 공유 키(PSK)는 Hangang!Bridge_73 입니다.", "Hangang!Bridge_73"},
      {"creds for staging: user `deploy`, pw `Tq8!zLp3Wx` (rotate soon)", "Tq8!zLp3Wx"},
      // Answered in the next sentence or line.
      {"Het wachtwoord van de mailbox is gewijzigd. Nieuw: Tulpen.93!Zon, graag opnieuw inloggen", "Tulpen.93!Zon"},
      {"¿me pasas la contraseña de staging?\n> claro, es Cd8$kWz!41qa pero no la pegues", "Cd8$kWz!41qa"},
      {"A jelszót ketté bontottam, az első fele SMS-ben jön,\na második fele: Duna9Hid-Teli", "Duna9Hid-Teli"},
      // Capitals of another script mix cases as ASCII ones do.
      {"для доступа используйте логин analyst и пароль Берёза-Волга-84. После релиза сменим.", "Берёза-Волга-84"},
      // A passphrase in quotes after a telling word, in any quotes.
      {"Lösenfrasen till USB-stickan är \"röd stuga vid sjön\" utan citattecken.", "röd stuga vid sjön"},
      {"la phrase secrète est « le chat dort sur le toit » depuis lundi", "le chat dort sur le toit"},
      {"The passphrase is „correct horse battery staple“ for now", "horse battery staple"},
      {"Krypteringsnyckeln är lösenfrasen \"blå älg dansar i snön\" – förvaras i kassaskåpet.", "blå älg dansar"},
      // A label that opens its sentence with a capital beyond ASCII.
      {"Hej! Återställningskoden för teamets Bitwarden-konto är RQ7K-93MX-PL2A-4VNT, den ligger i skåpet.",
       "RQ7K-93MX-PL2A-4VNT"},
      // A label in English inside a sentence of a language written without blanks, after a copula.
      {"各位，阿里云测试账号的 AccessKey Secret 是 vR7kZ2mQx9LpT4wB8nYc3HdJ6sFg1A，用完请说一声",
       "vR7kZ2mQx9LpT4wB8nYc3HdJ6sFg1A"},
      // "token" in a sentence of any language, with a generated value.
      {"pessoal, o token da API do gateway mudou, agora é d2qfmdUo5frbZNZXtlERA3jmZVYOyNC4 — atualizem o .env",
       "d2qfmdUo5frbZNZXtlERA3jmZVYOyNC4"},
      // A passphrase of words and a number; an API key's label in another language; a BitLocker
      // recovery password, digits alone.
      {"@kasia hasło do wifi dla gości zmienione, nowe to: szary-koliber-58 (stare już nie działa)",
       "szary-koliber-58"},
      {"Hoi Sanne, hier de API-sleutel voor de testomgeving: 09d0bce4d7c5e2a59f3ff2e719212759a6db5266 – niet in Git",
       "09d0bce4d7c5e2a59f3ff2e719212759a6db5266"},
      {"BitLocker 복구 키 보내드려요: 412907-338811-602153-117744-289650-513238-044121-690327 입니다.",
       "412907-338811-602153-117744-289650-513238-044121-690327"},
      {"Mas Budi, ini kode pemulihan 2FA akun AWS kita: q7xm-2lwv-9rbk-4tnp. Simpan di brankas ya.",
       "q7xm-2lwv-9rbk-4tnp"},
  };
  for (const ClauseCase& c : cases) {
    const std::string out = redact_text(c.in);
    EXPECT_EQ(out.find(c.secret), std::string::npos) << c.in << " -> " << out;
  }
}

// Sentences about passwords without a value in them stay as they are.
TEST(RedactClauses, LeavesSentencesWithoutAValue) {
  const std::string cases[] = {
      "Das Passwort läuft nach 90 Tagen ab.",
      "El token caduca a las 12:30 del 2025-01-31.",
      "The password for project-42 is stored in the vault.",
      "Passwords must mix upper and lower case; see RFC-4086 for why.",
      "パスワードは8文字以上にしてください。",
      "The API key for bob@example.org was revoked on 2024-05-01.",
      "Reset your password at https://id.example.org/reset?step=2",
      // A label as a member of a path, a name that only starts like a short label, names of
      // ciphers beside a label.
      "kubectl get secret app -o jsonpath='{.data.password}' | base64 -d | pbcopy",
      "pwsh -Command Get-ChildItem -Recurse",
      // A next sentence whose value-like words come late are no answer.
      "Your password will expire on 2024-11-18. To change it, press Ctrl+Alt+Del on a domain machine.",
      "DB password rotation on Friday. New credentials will be in 1Password, item postgres-primary.",
      "I reset the staging admin password. It's in 1Password under Staging, grab it from there.",
      "The password is hashed with aes-256-gcm before x86-64 builds store it.",
      // A phrase in quotes that no telling word gives, names of people in another script.
      "Passphrase policy: use \"four random words\" or more.",
      "Use a passphrase like 'my dog likes green apples' (an example only)",
      "Пароль от Wi-Fi в переговорке, спроси у Анны-Марии.",
      // Cells of a row of translations.
      "auth.password.forgot,Forgot your password?,Passwort vergessen?,Mot de passe oublié ?",
      "a Slack bot token was committed to the repo (commit 9f3c1a7e2b4d6f80a1c3e5b7d9f1a3c5e7b9d1f3) and revoked",
      "failed to fetch oauth token: unexpected status from GET request to "
      "https://registry.acme.io/service/token?scope=repository%3Aapp%3Apull&service=registry: 401 Unauthorized",
  };
  for (const std::string& text : cases) EXPECT_EQ(redact_text(text), text);
}

TEST(RedactClauses, ValueShapedWords) {
  const std::pair<std::string, bool> cases[] = {
      {"Kaffee#42", true},
      {"Toro-Bravo77", true},
      {"kaffeetasse42", true},
      {"Hunter2!", true},
      {"project-42", false},
      {"2025-01-31", false},
      {"v1.2.3", false},
      {"bob@example.org", false},
      {"/etc/passwd", false},
      {"$PASSWORD", false},
      {"WLAN-Passwort", false},
      {"python3", false},
      {"Server.", false},
      {"********", false},
      {"2FA-account", false},
      {"Cafe-com-Leite-88", true},
      {"django.contrib.auth.hashers.Argon2PasswordHasher", false},
      {"Quince.Ledger.72", true},
      {"7f3a9-c21be", true},
      {"ZX9Q-7LMP-2WRT-8KVN", true},
      {"aes-256-gcm", false},
      {"x86-64", false},
  };
  for (const auto& [word, shaped] : cases) EXPECT_EQ(is_value_shaped(word), shaped) << word;
}

// The label list covers some thirty languages, each label written as lower-case text.
TEST(RedactClauses, LabelsAreData) { EXPECT_GE(detail::clause_labels().size(), 60U); }

}  // namespace
}  // namespace velkor::redaction
