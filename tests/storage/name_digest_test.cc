#include "storage/names/name_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The published SHA-256 digests of these bytes, at the lengths where the padding takes one block
// or two: 55 bytes leave room for the length in the last block, 56 do not.
TEST(NameDigestTest, IsSha256) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {std::string(255, 'x'), "d22609da3ae3956ca4877056a8e580eed744a6f7d7cfa5b19dd88d52fcc0d435"},
  };
  for (const Case& c : cases) EXPECT_EQ(NameDigest(c.bytes), c.digest) << c.bytes.size();
}

// Bytes that differ from one to the next, over several blocks, so that a block taken from the
// wrong place gives another digest; digest as published tools give it.
TEST(NameDigestTest, EachBlockIsTakenFromItsPlace) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i % 251));
  EXPECT_EQ(NameDigest(bytes), "43f9b5d59eb108817176c6f65c2c6203a22f2ae8bc28b7a1dde45947678c5042");
}

}  // namespace
