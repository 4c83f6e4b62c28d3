// The in-flight chunk and its send slot: one holder at a time, no command left
// for nobody, and an outcome that comes during the write kept for the sender.
#include <gtest/gtest.h>

#include "engine/KorInFlight.h"

using namespace korlink;

TEST(InFlight, AThreadThatFindsTheSlotTakenHasItsHolderLookAgain)
{
  TKorInFlight flight;
  ASSERT_TRUE(flight.Claim());
  EXPECT_FALSE(flight.Claim()) << "two senders at once";
  // Yield frees the slot and reports whether a Claim was refused meanwhile. On true the holder
  // must look for work again, since the thread turned away will not come back.
  EXPECT_TRUE(flight.Yield()) << "the command of the thread turned away would be left for nobody";
  ASSERT_TRUE(flight.Claim());
  // The refusal was used up by the Yield before, so it is reported once only.
  EXPECT_FALSE(flight.Yield()) << "nobody asked this time";
}

TEST(InFlight, AnOutcomeDuringTheWriteIsKeptForTheSender)
{
  TKorInFlight flight;
  ASSERT_TRUE(flight.Claim());
  const TEchoTicket ticket = flight.Begin("?");
  // The outcome came before Sent(), so it is stored rather than returned; Sent() below hands it to
  // the sender, who then has to settle it.
  EXPECT_FALSE(flight.Arrived({leOK, "?", ticket}).has_value()) << "settled while still being written";
  EXPECT_FALSE(flight.Claim()) << "the next chunk went out before this one's write ended";
  const auto early = flight.Sent();
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->Ticket, ticket);
  flight.Settled(ticket);
  EXPECT_TRUE(flight.Claim());
}

TEST(InFlight, OnlyTheChunkOutIsSettledAndAFailedOneWaitsForItsQuiet)
{
  TKorInFlight flight;
  ASSERT_TRUE(flight.Claim());
  const TEchoTicket first = flight.Begin("a");
  EXPECT_FALSE(flight.Sent().has_value());
  const auto chunk = flight.Arrived({leProtocol, "b", first});
  ASSERT_TRUE(chunk.has_value());
  // The chunk carries the bytes that were sent, "a", not the "b" that arrived.
  EXPECT_EQ(chunk->Bytes, "a");
  EXPECT_EQ(chunk->State, TKorInFlight::TState::Echo);
  flight.Quieting(first);
  EXPECT_FALSE(flight.Claim()) << "nothing goes out while the line goes quiet";
  flight.Settled(first - 1); // an older chunk's: changes nothing
  EXPECT_FALSE(flight.Claim());
  // The quiet runs under the ticket of the failed chunk, so State is what tells its end from an
  // echo.
  const auto quiet = flight.Arrived({leOK, {}, first});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->State, TKorInFlight::TState::Quiet);
  flight.Settled(first);
  ASSERT_TRUE(flight.Claim());
  const TEchoTicket second = flight.Begin("c");
  EXPECT_NE(second, first);
  EXPECT_FALSE(flight.Sent().has_value());
  EXPECT_FALSE(flight.Arrived({leOK, "a", first}).has_value()) << "a late outcome of the failed chunk";
  EXPECT_TRUE(flight.Arrived({leOK, "c", second}).has_value());
}
