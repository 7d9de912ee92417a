// What an endpoint names, and the order in which it plays.
#include "local/playback/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "local/device_uuid.h"
#include "local/texts/display_text.h"
#include "local/texts/file_url.h"
#include "local/track/content.h"
#include "local/track/track_texts.h"
#include "temp_dir.h"

namespace {

using namespace local_core;
using testing::ElementsAre;

std::vector<std::string> found_in(const std::string& endpoint) {
    std::vector<std::string> found;
    Interruption none;
    std::string failure;
    for (const Track& track : find_tracks(endpoint, "", none, Logger(), &failure)) {
        found.push_back(track.location + (track.title.empty() ? "" : "|" + track.title));
    }
    return found;
}

// Before the first file is looked at.
const int kEverywhere = setenv("NUVIO_MUSIC_FOLDERS", "/", 1);

TEST(Content, AFolderIsItsAudioFilesInOrderHiddenOnesLeftOut) {
    const TempDir folder;
    for (const char* name : {"b.wav", "a/2.FLAC", "a/1.mp3", "cover.jpg", ".c.wav", ".d/e.wav"}) {
        folder.write(name, "");
    }
    std::filesystem::create_directory_symlink(folder.path(), folder / "again");
    EXPECT_THAT(found_in(folder.path()),
                ElementsAre(folder / "a/1.mp3", folder / "a/2.FLAC", folder / "b.wav"));
}

TEST(Content, APlaylistIsReadAgainstItsFolderAndWithoutRemoteEntries) {
    const TempDir folder;
    const std::string list = folder.write("lists/L\xc3\xa4 x.m3u8",
                                          "\xef\xbb\xbf#EXTM3U\r\n"
                                          "#EXTINF:123,Caf\xe9 - Title, again\r\n"
                                          "../a.wav\r\n"
                                          "\r\n"
                                          "  two.wav\t\n"
                                          "#EXTINF:1,Remote\n"
                                          "http://example.org/b.mp3\n"
                                          "#EXTINF:-1 tags=\"a,b\", Three\n"
                                          "# a comment\n"
                                          "file:///d%20e.wav\r"
                                          "/abs/c.wav");
    EXPECT_THAT(found_in(file_url_from_path(list)),
                ElementsAre(folder / "lists/../a.wav|Caf\xc3\xa9 - Title, again",
                            folder / "lists/two.wav", "/d e.wav|Three", "/abs/c.wav"));
}

TEST(Content, FileUrlsAreDecodedOrRefused) {
    EXPECT_EQ(path_from_file_url("FILE://localhost/a%2Fb%c3%A4"), "/a/b\xc3\xa4");
    for (const char* bad : {"file://", "file://host/a", "file:///a%", "file:///a%2", "file:///%zz",
                            "file:///a%00b", "http:///a"}) {
        EXPECT_EQ(path_from_file_url(bad), std::nullopt) << bad;
    }
}

TEST(Content, TextsForDisplayAreOneLineOfUtf8) {
    EXPECT_EQ(display_text(" a\nb\x7f "), "a b");
    EXPECT_EQ(display_text("\xf0\x9f\x8e\xb5"), "\xf0\x9f\x8e\xb5");
    EXPECT_EQ(display_text("a\xc2\x9b\xc2\xa0z"), "a \xc2\xa0z");    // C1 and no C1
    EXPECT_EQ(display_text("\xed\xa0\x80."), "\xc3\xad\xc2\xa0 .");  // a lone surrogate
    EXPECT_EQ(display_text("\xc0\xaf"), "\xc3\x80\xc2\xaf");         // overlong
    EXPECT_EQ(display_location("ftp://me:se@cret@host:1/a@b?c=secret"), "ftp://host:1/a@b?...");
    EXPECT_EQ(display_location("/a://b@c?d"), "/a://b@c?d");
    const Track unnamed{.location = "http://me:secret@host/?t=1",
                        .remote = std::make_shared<HttpRequest>()};
    EXPECT_EQ(describe_track(unnamed, {}).title, "http://host");
}

TEST(DeviceUuid, IsTheSameAtEveryStartAndAnotherOnEachMachineAndInEachFolder) {
    const TempDir one;
    const TempDir other;
    for (const char* machine : {"", "a machine"}) {  // without an id it is kept
        const std::string uuid = device_uuid(machine, one.path());
        EXPECT_EQ(uuid, device_uuid(machine, one.path()));
        EXPECT_NE(uuid, device_uuid(machine, other.path()));
        EXPECT_NE(uuid, device_uuid("another machine", one.path()));
    }
}

TEST(Order, EndsAtTheLastPlayableTrackUnlessTheListIsLooped) {
    Session session("id", {{"a"}, {"b"}, {"c"}}, NUV_LOOP_MODE_OFF, false);
    session.mark_unplayable(1);
    EXPECT_EQ(session.next(), 2U);
    session.move_to(2);
    EXPECT_EQ(session.follower(), std::nullopt);
    EXPECT_EQ(session.previous(), 0U);
    session.set_modes(NUV_LOOP_MODE_ALL, false);
    EXPECT_EQ(session.follower(), 0U);
    session.set_modes(NUV_LOOP_MODE_ONE, false);
    EXPECT_EQ(session.follower(), 2U);
    EXPECT_EQ(session.next(), std::nullopt);
    session.mark_unplayable(0);
    session.mark_unplayable(2);
    session.set_modes(NUV_LOOP_MODE_ALL, false);
    EXPECT_EQ(session.follower(), std::nullopt);
}

// Whatever is done to the list: each of its tracks plays once, in its order unless shuffled, and
// the current one is one of them.
TEST(Order, AListThatIsChangedStillPlaysEachTrackOnce) {
    std::minstd_rand random(7);
    const auto chance = [&](size_t count) { return random() % count; };
    Session session("id", {{"a"}, {"b"}, {"c"}}, NUV_LOOP_MODE_OFF, false);
    bool shuffle = false;
    for (int round = 0; round < 2000; ++round) {
        const std::vector<size_t> list = session.list();
        QueueEdit edit;
        edit.verb = static_cast<Verb>(static_cast<size_t>(Verb::queue_replace) + chance(5));
        if (edit.verb == Verb::queue_replace || edit.verb == Verb::queue_insert) {
            edit.tracks.resize(1 + chance(4));
            edit.start = chance(edit.tracks.size());
        } else {
            edit.items = list;
            std::shuffle(edit.items.begin(), edit.items.end(), random);
            edit.items.resize(1 + chance(std::min<size_t>(list.size(), 4)));
        }
        if (chance(2) == 0) {
            edit.before = list[chance(list.size())];
        }
        const size_t wanted = edit.verb == Verb::queue_jump ? edit.items[0] : session.current();
        const bool removes_all =
            edit.verb == Verb::queue_remove && edit.items.size() == list.size();
        ASSERT_EQ(session.edit(edit), removes_all ? NUV_ERROR_INVALID_STATE : NUV_ERROR_OK);
        const bool is_there = testing::Matches(testing::Contains(wanted))(session.list());
        ASSERT_THAT(session.list(), testing::Contains(session.current()));
        ASSERT_TRUE(!is_there || edit.start || session.current() == wanted);
        ASSERT_TRUE(!edit.start || edit.verb != Verb::queue_replace ||
                    session.list()[*edit.start] == session.current());
        const size_t current = session.current();
        if (chance(4) == 0) {
            shuffle = !shuffle;
            session.set_modes(NUV_LOOP_MODE_OFF, shuffle);
            ASSERT_EQ(session.current(), current);
            ASSERT_FALSE(shuffle && session.previous()) << "all others are still to come";
        }
        session.rewind();
        std::vector<size_t> played{session.current()};
        while (session.next()) {
            session.move_to(*session.next());
            played.push_back(session.current());
        }
        ASSERT_THAT(played, testing::UnorderedElementsAreArray(session.list()));
        ASSERT_TRUE(shuffle || played == session.list());
        session.move_to(current);
    }
}

}  // namespace
