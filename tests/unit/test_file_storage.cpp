// The file storage: naming, appending, opening once, failing silently.
#include <thread>

#include <gtest/gtest.h>

#include "FileStorage.h"
#include "StreamDecoder.h"
#include "TestSeams.h"
#include "TestSupport.h"

using testing_support::readWholeFile;
using testing_support::ScopedWorkingDirectory;

namespace {

// Atomic because the storage may read it from the threads that call open().
std::atomic<std::uint32_t> fakeTicks{987};
// The seam takes a plain function pointer, so the value it returns has to live outside the
// fixture.
std::uint32_t readFakeTicks() { return fakeTicks.load(); }

class FileStorageTest : public ::testing::Test {
protected:
    void SetUp() override { Quindral::seams::tickCount = &readFakeTicks; }
    // The seam is global and outlives the test, so it is cleared to keep the fake count out of
    // other tests.
    void TearDown() override { Quindral::seams::tickCount = nullptr; }
    ScopedWorkingDirectory directory;
};

}  // namespace

// Runs each tick value through the first call that fixes the name, either open() or write(), and
// reads the file under the expected name.
TEST_F(FileStorageTest, NamedByTheTickCountAtTheFirstOpenOrWrite) {
    struct Case {
        std::uint32_t ticks;
        bool openFirst;
        const char* expected;
    };
    const Case cases[] = {
        {987, true, "Quindral.out.987.trace"},
        {4294967295u, false, "Quindral.out.4294967295.trace"},  // unsigned, no sign
        {2147483648u, true, "Quindral.out.2147483648.trace"},
        {0, false, "Quindral.out.0.trace"},
    };
    for (const Case& c : cases) {
        fakeTicks = c.ticks;
        {
            FileStorage storage("Quindral.out");
            if (c.openFirst) storage.open();
            storage.write("abc", 3);
            // With 987 the count now reads 988, yet "de" must still follow "abc" in the file named
            // by 987.
            fakeTicks = c.ticks + 1;  // later reads must not rename the file
            storage.write("de", 2);
            storage.flush();
            // Read while the storage is still alive, so flush() alone must have brought the bytes
            // to the file; the read after the block covers the destructor.
            EXPECT_EQ(readWholeFile(c.expected), "abcde");
        }
        EXPECT_EQ(readWholeFile(c.expected), "abcde");
    }
    EXPECT_EQ(directory.files().size(), 4u);
}

TEST_F(FileStorageTest, FlushCloseOrDestroyWithoutOpenCreateNothing) {
    {
        FileStorage storage("Quindral.out");
        storage.flush();
        // A close before the first open must not count as final, unlike the close after writing in
        // the next test.
        storage.close();
        EXPECT_TRUE(directory.files().empty());
        storage.open();  // a later open still opens normally
        storage.write("x", 1);
    }
    EXPECT_EQ(directory.files().size(), 1u);
    { FileStorage neverOpened("Other"); }
    EXPECT_EQ(directory.files().size(), 1u);
}

// If both threads opened a file, the second would take the next free name,
// "Quindral.out.55.1.trace", and the file count would be 2.
TEST_F(FileStorageTest, OpensOnceAcrossThreadsAndAppendsToTheFileItMade) {
    fakeTicks = 55;
    FileStorage storage("Quindral.out");
    std::thread first([&] { storage.open(); });
    std::thread second([&] { storage.open(); });
    first.join();
    second.join();
    storage.write("new", 3);
    storage.write("", 0);  // nothing, and the storage stays usable
    storage.write("!", 1);
    storage.close();
    EXPECT_EQ(readWholeFile("Quindral.out.55.trace"), "new!");
    EXPECT_EQ(directory.files().size(), 1u);
    // Once an opened storage is closed, neither a write nor an open() may start a new file.
    storage.write("late", 4);  // after close nothing reaches a file
    storage.open();
    storage.write("later", 5);
    storage.close();
    EXPECT_EQ(readWholeFile("Quindral.out.55.trace"), "new!");
    EXPECT_EQ(directory.files().size(), 1u);
}

TEST_F(FileStorageTest, AnExistingFileIsLeftAloneAndTheNextFreeNameTaken) {
    fakeTicks = 56;
    {
        std::ofstream existing("Quindral.out.56.trace", std::ios::binary);
        existing << "old";
        std::ofstream alsoTaken("Quindral.out.56.1.trace", std::ios::binary);
        alsoTaken << "older";
    }
    {
        FileStorage storage("Quindral.out");
        storage.write("mine", 4);
    }
    EXPECT_EQ(readWholeFile("Quindral.out.56.trace"), "old") << "never appended to or truncated";
    EXPECT_EQ(readWholeFile("Quindral.out.56.1.trace"), "older");
    EXPECT_EQ(readWholeFile("Quindral.out.56.2.trace"), "mine");
    EXPECT_EQ(directory.files().size(), 3u);

    // Two storages of one tick, as two programs started within a tick get:
    // two files, neither stream mixed into the other.
    FileStorage one("Twin");
    FileStorage other("Twin");
    // Names are fixed at the first write, so this order gives the plain name to one and the
    // numbered name to other.
    one.write("one", 3);
    other.write("other", 5);
    one.close();
    other.close();
    EXPECT_EQ(readWholeFile("Twin.56.trace"), "one");
    EXPECT_EQ(readWholeFile("Twin.56.1.trace"), "other");
}

TEST_F(FileStorageTest, WritesStayInOrderAcrossItsBufferAndLargeWrites) {
    fakeTicks = 57;
    std::string expected;
    {
        FileStorage storage("Quindral.out");
        // The sizes lie just below, at and far above 8192 bytes, with small pieces between them
        // that must not be overtaken by a large write.
        for (std::size_t size : {1u, 4u, 8191u, 8192u, 3u, 100000u, 5000u, 5000u, 1u}) {
            std::string piece(size, '\0');
            // Each byte depends on its offset in the whole stream: offset 5 holds 35. The pattern
            // repeats after 256 bytes, so most lost or swapped pieces break it.
            for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((expected.size() + i) * 7);
            storage.write(piece.data(), static_cast<int>(piece.size()));
            expected += piece;
            if (size == 3u) storage.flush();
        }
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 126392 bytes.
    EXPECT_TRUE(readWholeFile("Quindral.out.57.trace") == expected);
}
