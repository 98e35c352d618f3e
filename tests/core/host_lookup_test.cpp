/*
 * Checks GetHostIPs and GetHostIP against a fake resolver whose hosts, empty answers and error
 * codes are set up front, then once against the real resolver for localhost. GetHostIPs returns an
 * optional list in resolver order and sets an error text that is emptied on success. GetHostIP
 * yields an address only when the name resolves to exactly one; otherwise it overwrites the stale
 * value with an empty string.
 */
#include "core/host_lookup.h"

#include <gtest/gtest.h>

#include "tests/support/fake_resolver.h"

TEST(HostLookup, ResultsAndErrorTextsThroughTheFakeResolver) {
  testsupport::ScopedFakeResolver dns;
  dns->setHost("one", {"192.168.0.10"});
  dns->setHost("two", {"10.0.0.2", "10.0.0.1"});
  dns->setHostAddresses("none", {});
  dns->setError("progress", 10036);
  dns->setError("down", 10050);
  dns->setError("init", 10093);
  dns->setError("again", 11002);

  // Starts stale so the check below shows that a success clears the error text.
  std::string err = "stale";
  auto list = GetHostIPs("two", err);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.2", "10.0.0.1"}));  // resolver order kept
  EXPECT_EQ(err, "");

  // 11002 gets no name in these texts and comes back as Err=11002; a name holding an embedded NUL
  // fails as Host not found.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"unknown", "Host not found"}, {"progress", "WSAEInProgress"}, {"down", "WSAENetDown"},
      {"init", "WSANotInitialised"}, {"again", "Err=11002"},          {std::string("one\0x", 5), "Host not found"},
  };
  for (const auto& [name, text] : failures) {
    EXPECT_FALSE(GetHostIPs(name, err).has_value()) << name;
    EXPECT_EQ(err, text) << name;
  }
  EXPECT_EQ(dns->lookups(std::string("one\0x", 5)), 0);  // never handed on cut short

  const std::vector<std::pair<std::string, std::string>> single = {
      {"one", "192.168.0.10"}, {"two", ""}, {"none", ""}, {"unknown", ""}};
  for (const auto& [name, ip] : single) {
    std::string got = "stale";
    GetHostIP(name, got);
    EXPECT_EQ(got, ip) << name;
  }
}

TEST(HostLookup, LocalhostHasExactlyOneAddressOnTheRealResolver) {
  std::string err;
  auto list = GetHostIPs("localhost", err);
  ASSERT_TRUE(list.has_value()) << err;
  EXPECT_EQ(*list, (std::vector<std::string>{"127.0.0.1"}));
  std::string ip;
  GetHostIP("localhost", ip);
  EXPECT_EQ(ip, "127.0.0.1");
}
