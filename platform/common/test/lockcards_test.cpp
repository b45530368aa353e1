// Card lists of the card locks: the file form, the list operations and the
// names that may not reach a path. Runs in a sandbox (private /home/system).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pdu/files.h"
#include "pdu/lockcards.h"
#include "test_support.h"

using testsupport::readAll;
using testsupport::writeRaw;

namespace {

// The card functions take bare file names; this builds the full path under PDU_LOCK_CARDS_DIR for
// reading and writing the files directly.
std::string path(const std::string& name) { return std::string(PDU_LOCK_CARDS_DIR) + "/" + name; }

TEST(LockCards, FileFormAndRoundTrip)
{
    // Value-initialised, so cardNum starts at 0.
    LockCardList list{};
    ASSERT_EQ(lockCardsAddUniqueCard(&list, 513, RFID_CARD_MIFARE_CLASSIC, "Ann"), 0);
    ASSERT_EQ(lockCardsSave(&list, "lockA.json"), 0);
    // The exact stored form: members in this order, with RFID_CARD_MIFARE_CLASSIC written as type
    // 1.
    EXPECT_EQ(readAll(path("lockA.json")), R"({"cards":[{"cardID":513,"cardType":1,"employeeName":"Ann"}]})");

    // Every digit of a large number, a name of 56 characters.
    std::string longName(56, 'n');
    // The largest uint64_t, so every one of its 20 digits must survive the round trip.
    ASSERT_EQ(lockCardsAddUniqueCard(&list, 18446744073709551615ull, RFID_CARD_HID_PROX, longName.c_str()), 0);
    ASSERT_EQ(lockCardsSave(&list, "lockA.json"), 0);
    LockCardList back{};
    ASSERT_EQ(lockCardsLoad(&back, "lockA.json"), 0);
    ASSERT_EQ(back.cardNum, 2);
    EXPECT_EQ(back.cards[0].cardID, 513u);
    EXPECT_EQ(back.cards[1].cardType, uint32_t(RFID_CARD_HID_PROX));
    EXPECT_EQ(std::string(back.cards[1].employeeName), longName);
    EXPECT_NE(readAll(path("lockA.json")).find("18446744073709551615"), std::string::npos);
    EXPECT_EQ(back.cards[1].cardID, 18446744073709551615ull);

    // Numbers beyond 2^53 (seven-byte card readers) read back as written,
    // not as the nearest double.
    for (uint64_t id : {9007199254740993ull, 12345678901234567ull, 72057594037927935ull}) {
        // 9007199254740993 is 2^53 + 1, which has no exact double; each number is added, saved and
        // reloaded, and must be found again by its exact value.
        ASSERT_EQ(lockCardsAddUniqueCard(&back, id, RFID_CARD_MIFARE_CLASSIC, "Big"), 0);
        ASSERT_EQ(lockCardsSave(&back, "lockA.json"), 0);
        LockCardList again{};
        ASSERT_EQ(lockCardsLoad(&again, "lockA.json"), 0);
        EXPECT_GE(lockCardGetIdxByID(&again, id, RFID_CARD_MIFARE_CLASSIC), 0) << id;
    }

    // Emptied list.
    LockCardList empty{};
    ASSERT_EQ(lockCardsSave(&empty, "lockA.json"), 0);
    EXPECT_EQ(readAll(path("lockA.json")), R"({"cards":[]})");
}

TEST(LockCards, ReadingSkipsAndCuts)
{
    mkdir("/home/system/state", 0755);
    mkdir(PDU_LOCK_CARDS_DIR, 0755);
    // Entries with a string ID, a null type or a numeric name are skipped. The 70-character name
    // is cut to 56, so only cards 1 and 5 remain.
    std::string text = R"({"cards":[{"cardID":1,"cardType":1,"employeeName":"A"},)"
                       R"({"cardID":"2","cardType":1,"employeeName":"B"},)"
                       R"({"cardID":3,"cardType":null,"employeeName":"C"},)"
                       R"({"cardID":4,"cardType":2,"employeeName":5},)"
                       R"({"cardID":5,"cardType":3,"employeeName":")" +
        std::string(70, 'x') + R"("}]})";
    writeRaw(path("mixed.json"), text);
    LockCardList list{};
    ASSERT_EQ(lockCardsLoad(&list, "mixed.json"), 0);
    ASSERT_EQ(list.cardNum, 2);
    EXPECT_EQ(list.cards[0].cardID, 1u);
    EXPECT_EQ(list.cards[1].cardID, 5u);
    EXPECT_EQ(std::string(list.cards[1].employeeName), std::string(56, 'x'));

    std::string many = R"({"cards":[)";
    // The 230 entries exceed the limit; the load stops at kLockCardsMax cards and still succeeds.
    for (int i = 0; i < 230; ++i)
        many += (i ? "," : "") + std::string(R"({"cardID":)") + std::to_string(i + 1) +
            R"(,"cardType":1,"employeeName":"u)" + std::to_string(i) + "\"}";
    writeRaw(path("many.json"), many + "]}");
    ASSERT_EQ(lockCardsLoad(&list, "many.json"), 0);
    EXPECT_EQ(list.cardNum, kLockCardsMax);

    struct {
        const char* name;
        const char* content;
        int rc;
    } bad[] = {
        {"missing.json", nullptr, PDU_FILE_IO_ERROR},
        {"garbage.json", "{not json", PDU_FILE_BAD_CONTENT},
        {"nocards.json", R"({"list":[]})", PDU_FILE_BAD_CONTENT},
    };
    for (auto& b : bad) {
        if (b.content) writeRaw(path(b.name), b.content);
        // cardNum is preset to 9 so the next check shows that a failed load empties the list.
        list.cardNum = 9;
        // A missing card file is an I/O error, not a set of defaults. Bad JSON and an object
        // without "cards" are both bad content.
        EXPECT_EQ(lockCardsLoad(&list, b.name), b.rc) << b.name;
        EXPECT_EQ(list.cardNum, 0) << b.name;
    }
}

TEST(LockCards, NamesThatMayNotReachAPath)
{
    LockCardList list{};
    // Each name is refused both by the validity check and by every function that builds a path
    // from it; even "x..json" fails because it contains "..".
    for (const char* name : {"", "/", "../x.json", "a/b.json", "..", "x..json"}) {
        EXPECT_FALSE(lockCardsFileNameValid(name)) << name;
        EXPECT_EQ(lockCardsLoad(&list, name), PDU_FILE_BAD_ARGUMENT) << name;
        EXPECT_EQ(lockCardsSave(&list, name), PDU_FILE_BAD_ARGUMENT) << name;
        EXPECT_EQ(lockCardsCreate(name), PDU_FILE_BAD_ARGUMENT) << name;
    }
    EXPECT_EQ(lockCardsLoad(&list, nullptr), PDU_FILE_BAD_ARGUMENT);
    // A plain name of digits with the .json suffix passes.
    EXPECT_TRUE(lockCardsFileNameValid("123451.json"));
}

TEST(LockCards, CreateNeverOverwrites)
{
    ASSERT_EQ(lockCardsCreate("new1.json"), 0);
    EXPECT_EQ(readAll(path("new1.json")), R"({"cards":[]})");
    LockCardList list{};
    lockCardsAddUniqueCard(&list, 7, 1, "Bob");
    ASSERT_EQ(lockCardsSave(&list, "new1.json"), 0);
    // Creating an existing name fails with PDU_FILE_NAME_TWICE and leaves the saved card in place.
    EXPECT_EQ(lockCardsCreate("new1.json"), PDU_FILE_NAME_TWICE);
    ASSERT_EQ(lockCardsLoad(&list, "new1.json"), 0);
    EXPECT_EQ(list.cardNum, 1) << "the other lock's list is kept";
    // The temporary ".new-" file used while creating is not left behind.
    EXPECT_NE(access((std::string(PDU_LOCK_CARDS_DIR) + "/.new-new1.json").c_str(), F_OK), 0);
}

TEST(LockCards, ListOperations)
{
    LockCardList list{};
    EXPECT_EQ(lockCardsAddUniqueCard(&list, 513, 1, "Ann"), 0);
    // Adding a card already in the list still returns 0 but does not store it twice.
    EXPECT_EQ(lockCardsAddUniqueCard(&list, 513, 1, "Ann"), 0);
    EXPECT_EQ(list.cardNum, 1) << "kept once";
    // A card is identified by number and type together, so the same number with another type is a
    // second card.
    EXPECT_EQ(lockCardsAddUniqueCard(&list, 513, 2, "Ben"), 0) << "same number, other type";
    EXPECT_EQ(lockCardsAddUniqueCard(&list, 9, 3, "Cid"), 0);
    EXPECT_EQ(lockCardGetIdxByID(&list, 513, 2), 1);
    EXPECT_EQ(lockCardGetIdxByID(&list, 513, 4), -1);
    EXPECT_EQ(lockCardGetIdxByName(&list, "Cid"), 2);
    // Lookup by name needs the whole name; a prefix finds nothing.
    EXPECT_EQ(lockCardGetIdxByName(&list, "Ci"), -1);
    EXPECT_EQ(lockCardsGetCardTypeNum(&list, 1), 1);
    EXPECT_EQ(lockCardsGetCardTypeNum(&list, 4), 0);
    // Removing the first card shifts the later ones down one place, so the type-2 card moves to
    // index 0.
    lockCardRemove(&list, 513, 1);
    ASSERT_EQ(list.cardNum, 2);
    EXPECT_EQ(list.cards[0].cardType, 2u) << "later cards move up";
    // Removing a card that is not in the list leaves the list unchanged.
    lockCardRemove(&list, 77, 1);
    EXPECT_EQ(list.cardNum, 2);
    // The same card: number, type and name.
    LockCard same = list.cards[1];
    EXPECT_TRUE(lockCardSame(same, list.cards[1]));
    same.employeeName[2] = 'x';
    // lockCardSame compares number, type and name, so changing one character of the name is enough
    // to make it differ.
    EXPECT_FALSE(lockCardSame(same, list.cards[1])) << "renamed";
    same = list.cards[1];
    same.cardType = 1;
    EXPECT_FALSE(lockCardSame(same, list.cards[1]));

    LockCardList full{};
    for (int i = 0; i < kLockCardsMax; ++i) ASSERT_EQ(lockCardsAddUniqueCard(&full, i + 1, 1, ""), 0);
    // A full list refuses a new card with PDU_FILE_BAD_LIST.
    EXPECT_EQ(lockCardsAddUniqueCard(&full, 999, 1, "x"), PDU_FILE_BAD_LIST);
    // A card already in a full list is accepted as a no-op.
    EXPECT_EQ(lockCardsAddUniqueCard(&full, 5, 1, "x"), 0) << "already there";
    EXPECT_EQ(lockCardsAddUniqueCard(nullptr, 1, 1, "x"), PDU_FILE_BAD_ARGUMENT);
}

}  // namespace
