#include "common/lazy_library.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace velkor {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// uidna_nameToASCII_UTF8 takes seven arguments: the last one travels on the stack, which the stub
// must leave as the caller built it.
TEST(LazyLibrary, ArgumentsOnTheStackReachTheFunction) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  char out[64] = {};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna,
                                                "b\xc3\xbc"
                                                "cher.example",
                                                -1, out, sizeof out, &info, &status);
  uidna_close(idna);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(std::string(out, length), "xn--bcher-kva.example");
  EXPECT_EQ(info.errors, 0u);
}

// Variadic functions read their arguments from the registers the stub keeps (and rax, the count
// of vector registers used).
TEST(LazyLibrary, VariadicCallsKeepTheirArguments) {
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  int marker = 0;
  ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);
  char* back = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, reinterpret_cast<char*>(&marker));
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_LAST) + 7),
            CURLE_UNSUPPORTED_PROTOCOL);
  curl_easy_cleanup(easy);
  EXPECT_TRUE(lazy_library_loaded(velkor_lazy_curl));
}

TEST(LazyLibrary, BindingAFunctionKeepsItsAddressForTheStub) {
  static LazyLibrary libc_library{"libc.so.6", nullptr, nullptr, {}, nullptr};
  static void* address = nullptr;
  static const LazyImport import{&libc_library, "getpid", &address};
  void* bound = velkor_lazy_bind(&import);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(address, bound);
  EXPECT_TRUE(lazy_library_loaded(libc_library));
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(bound)(), ::getpid());
}

// Each test here runs in a process of its own, started afresh, where nothing has called into the
// library yet.
class LazyLibraryFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LazyLibraryFreshProcess, FirstCallsFromManyThreadsAtOnceAllAnswer) {
  EXPECT_EXIT(
      {
        if (lazy_library_loaded(velkor_lazy_sodium)) std::_Exit(2);
        constexpr int kThreads = 16;
        std::atomic<int> waiting{0};
        std::atomic<int> right{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&] {
            waiting.fetch_add(1);
            while (waiting.load() < kThreads) std::this_thread::yield();
            unsigned char digest[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>("abc"), 3);
            if (hex(digest, sizeof digest) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
              right.fetch_add(1);
            }
          });
        }
        for (auto& thread : threads) thread.join();
        std::_Exit(right.load() == kThreads && lazy_library_loaded(velkor_lazy_sodium) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The text a call answers when its library cannot be bound.
std::string bind_failure(const LazyImport& import) {
  try {
    velkor_lazy_bind(&import);
  } catch (const LibraryUnavailable& e) {
    return e.what();
  }
  return "bound";
}

// A library that needs another loads that one first, and a library's first call is made as it
// loads, before any of its functions is handed out (how Xlib is made thread-safe in time).
TEST_F(LazyLibraryFreshProcess, APrerequisiteLoadsFirst) {
  static LazyLibrary first{"libvelkor-absent-first.so.1", nullptr, nullptr, {}, nullptr, "velkor-first"};
  static LazyLibrary second{"libc.so.6", &first, nullptr, {}, nullptr};
  static void* address = nullptr;
  static const LazyImport import{&second, "getpid", &address};
  EXPECT_THAT(bind_failure(import),
              ::testing::HasSubstr("libvelkor-absent-first.so.1: cannot open shared object file"));
  EXPECT_EQ(address, nullptr);
}

TEST_F(LazyLibraryFreshProcess, TheFirstCallIsMadeAsTheLibraryLoads) {
  static LazyLibrary library{"libc.so.6", nullptr, "velkor_absent_first_call", {}, nullptr};
  static void* address = nullptr;
  static const LazyImport import{&library, "getpid", &address};
  EXPECT_THAT(bind_failure(import), ::testing::HasSubstr("velkor_absent_first_call"));
}

// A missing library fails the call that needed it with the library, the loader's reason and the
// package to install; the process goes on, and a later call tries again.
TEST_F(LazyLibraryFreshProcess, AMissingLibraryFailsTheCallNamingItAndItsPackage) {
  static LazyLibrary missing{"libvelkor-absent.so.9", nullptr, nullptr, {}, nullptr, "libvelkor-absent9"};
  static void* address = nullptr;
  static const LazyImport import{&missing, "velkor_absent", &address};
  const std::string text = bind_failure(import);
  EXPECT_THAT(text, ::testing::StartsWith("The library libvelkor-absent.so.9 could not be loaded ("));
  EXPECT_THAT(text, ::testing::HasSubstr("libvelkor-absent.so.9: cannot open shared object file"));
  EXPECT_THAT(text, ::testing::EndsWith("Install the package libvelkor-absent9 and try again."));
  EXPECT_FALSE(lazy_library_loaded(missing));
  EXPECT_EQ(bind_failure(import), text);
}

TEST_F(LazyLibraryFreshProcess, AMissingFunctionFailsTheCallNamingIt) {
  static LazyLibrary libc_library{"libc.so.6", nullptr, nullptr, {}, nullptr};
  static void* address = nullptr;
  static const LazyImport import{&libc_library, "velkor_no_such_function", &address};
  const std::string text = bind_failure(import);
  EXPECT_THAT(text, ::testing::HasSubstr("velkor_no_such_function"));
  EXPECT_THAT(text, ::testing::HasSubstr("Install the package that provides it"));
}

// The build names the package of each library it binds on first call (the black-box keychain
// tests unwind a real stub's failure to the IPC answer).
TEST(LazyLibrary, TheBuildNamesEachLibrarysPackage) {
  for (const LazyLibrary* library : {&velkor_lazy_curl, &velkor_lazy_secret, &velkor_lazy_x11, &velkor_lazy_archive}) {
    ASSERT_NE(library->package, nullptr) << library->soname;
    EXPECT_STRNE(library->package, "") << library->soname;
  }
}

}  // namespace
}  // namespace velkor
