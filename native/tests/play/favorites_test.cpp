/*
 * Checks how favourites are saved, replaced, deleted and marked as run, both in the Store's memory
 * and in store.json read back from a temporary folder. The store's rev is the sign of a change: it
 * must grow when a call changes or writes something and stay put when there is nothing to mark.
 * Times are passed in as plain numbers, so the expected values are exact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "play/favorites.h"
#include "support/test_support.h"

namespace qox {
using Json = nlohmann::json;

class FavoritesTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    store_ = load_store(dir());
  }
  // The favourites as store.json holds them.
  Json stored() const { return Json::parse(read_file(dir() / "store.json").value_or("{}")).value("favorites", Json()); }
  static Favorite fav(std::string id, std::string name) {
    Favorite f;
    f.id = std::move(id);
    f.name = std::move(name);
    // The spaces around the command are deliberate: saving trims the name and the url but must
    // keep the command as typed.
    f.steps = {{"  npm run dev ", "/tmp"}};
    return f;
  }
  Store store_;
};

TEST_F(FavoritesTest, SaveCleansAndGivesNewIds) {
  Favorite f = fav("", " \u00A0Meu app\t");
  f.url = "  http://localhost:3000/ ";
  f.ports = {5432, 3000, 3000};
  // A new favourite ignores this 5 and takes the time of the call, 1000.
  f.created = 5;
  const auto rev = store_.rev;
  const Favorite saved = play::save_favorite(store_, f, 1000).value();
  EXPECT_FALSE(saved.id.empty());
  EXPECT_EQ(saved.name, "Meu app");
  EXPECT_EQ(saved.url, "http://localhost:3000/");
  EXPECT_EQ(saved.ports, (std::vector<std::uint16_t>{3000, 5432}));
  EXPECT_EQ(saved.steps[0].command, "  npm run dev ");
  EXPECT_EQ(saved.created, 1000u);
  EXPECT_EQ(saved.last_run, std::nullopt);
  EXPECT_GT(store_.rev, rev);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["id"], saved.id);
  EXPECT_EQ(stored()[0]["last_run"], nullptr);

  // An id that no favourite has is not kept: a new favourite with a new id.
  const Favorite other = play::save_favorite(store_, fav("nao-existe", "Outro"), 2000).value();
  EXPECT_NE(other.id, "nao-existe");
  EXPECT_NE(other.id, saved.id);
  EXPECT_EQ(other.created, 2000u);
  ASSERT_EQ(store_.data.favorites.size(), 2u);
  EXPECT_EQ(store_.data.favorites[1].name, "Outro");
}

TEST_F(FavoritesTest, SaveReplacesInPlaceAndDeleteAlwaysWrites) {
  const Favorite a = play::save_favorite(store_, fav("", "A"), 100).value();
  const Favorite b = play::save_favorite(store_, fav("", "B"), 100).value();
  Favorite changed = fav(a.id, "A2");
  // For an id that exists, the caller's 7 is kept, over both the stored 100 and the call's 500.
  changed.created = 7;
  changed.last_run = 9;
  const Favorite again = play::save_favorite(store_, changed, 500).value();
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(again.created, 7u);
  EXPECT_EQ(again.last_run, 9u);
  ASSERT_EQ(store_.data.favorites.size(), 2u);
  EXPECT_EQ(store_.data.favorites[0].name, "A2");
  EXPECT_EQ(stored()[0]["last_run"], 9);

  auto rev = store_.rev;
  EXPECT_TRUE(play::delete_favorite(store_, "nenhum"));
  EXPECT_GT(store_.rev, rev);
  EXPECT_EQ(store_.data.favorites.size(), 2u);
  EXPECT_TRUE(play::delete_favorite(store_, a.id));
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0]["id"], b.id);

  rev = store_.rev;
  // The star reads the value inside a successful result: false says that no favourite has this id,
  // since it was deleted above. Without the star the check would be on the call's success.
  EXPECT_FALSE(*play::mark_favorite_run(store_, a.id, 900));
  EXPECT_EQ(store_.rev, rev);
  EXPECT_TRUE(*play::mark_favorite_run(store_, b.id, 900));
  EXPECT_GT(store_.rev, rev);
  EXPECT_EQ(stored()[0]["last_run"], 900);
}

}  // namespace qox
