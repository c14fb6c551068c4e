/*
 * Checks the names under which pooled servers are filed. check_pool_key accepts or refuses a key,
 * pool_fingerprint builds one from a readable prefix and a hash of the launch facts, and
 * app_server_launch_key passes its named facts to pool_fingerprint. Equal facts must give equal
 * keys, so the exact hashes are pinned here.
 */
#include "core/domain/servers/pool_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyforge::domain::servers {
namespace {

TEST(PoolKey, CheckBounds) {
  const std::string refusal_tail =
      "` is not a valid pool key (it must be a single path segment of alphanumerics, `-`, or `_`, "
      "at most 128 characters)";
  // 128 characters is the longest key accepted, and 129 the shortest refused for length alone.
  for (const std::string& key :
       std::vector<std::string>{"-", "_", "codex-app-server-0123abcd", std::string(128, 'a')}) {
    EXPECT_EQ(check_pool_key(key), key);
  }
  // Alphanumerics means ASCII, so an accented letter is refused. The error quotes the key
  // unchanged.
  for (const std::string& key :
       std::vector<std::string>{"", std::string(129, 'a'), "a.b", "a/b", "caf\xC3\xA9"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(check_pool_key(key).error(), "`" + key + refusal_tail);
  }
}

TEST(PoolKey, FingerprintForms) {
  EXPECT_EQ(pool_fingerprint("abc", {}, {}), "abc-1922bb190541574b");
  EXPECT_EQ(pool_fingerprint("a", {}, {}), "a-af74d84c8601ec8c");
  // The text hashed is "k\na=\nb=2\nx": pairs sorted, an absent value empty.
  EXPECT_EQ(pool_fingerprint("k", {{"b", "2"}, {"a", std::nullopt}}, {"x"}), "k-d52c920380cba6d3");
  EXPECT_EQ(pool_fingerprint("k", {{"a", ""}, {"b", "2"}}, {"x"}), "k-d52c920380cba6d3");

  // Pairs are sorted before hashing, so their order has no effect, while the order of the
  // arguments does.
  const std::string pairs_one = pool_fingerprint("k", {{"a", "1"}, {"ab", "2"}}, {});
  EXPECT_EQ(pool_fingerprint("k", {{"ab", "2"}, {"a", "1"}}, {}), pairs_one);
  EXPECT_NE(pool_fingerprint("k", {}, {"x", "y"}), pool_fingerprint("k", {}, {"y", "x"}));

  // Characters not allowed in a key are left out of the prefix, which here leaves just the hyphen
  // and the hash.
  EXPECT_TRUE(pool_fingerprint("!!", {}, {}).starts_with("-"));
  const std::string forty(40, 'k');
  // The prefix is cut to 32 characters: 32 + 1 hyphen + 16 hash digits = 49.
  const std::string cut = pool_fingerprint(forty, {}, {});
  EXPECT_EQ(cut.substr(0, 33), std::string(32, 'k') + "-");
  EXPECT_EQ(cut.size(), 49U);
  EXPECT_NE(cut, pool_fingerprint(std::string(32, 'k'), {}, {}));  // all 40 enter the hash
  EXPECT_TRUE(check_pool_key(cut).has_value());
}

TEST(PoolKey, AppServerKeyNamesItsFacts) {
  const std::string key =
      app_server_launch_key("/usr/bin/codex", "  codex 1.2\n", {{"HOME", "/h"}}, true, {"x"});
  // The version is trimmed first, so stray blanks or a final line feed do not change the key.
  // Environment names get an "env:" prefix, which keeps them apart from the fixed facts.
  EXPECT_EQ(key, pool_fingerprint("codex-app-server",
                                  {{"executable", "/usr/bin/codex"},
                                   {"version", "codex 1.2"},
                                   {"plugins", "true"},
                                   {"env:HOME", "/h"}},
                                  {"x"}));
  EXPECT_NE(key,
            app_server_launch_key("/usr/bin/codex", "codex 1.2", {{"HOME", "/g"}}, true, {"x"}));
  EXPECT_NE(key,
            app_server_launch_key("/usr/bin/codex", "codex 1.2", {{"HOME", "/h"}}, false, {"x"}));
}

}  // namespace
}  // namespace tallyforge::domain::servers
