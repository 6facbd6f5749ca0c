// The page's own SHA-256 and HMAC against published vectors (FIPS 180-2 examples, RFC 4231).
import { test } from "node:test";
import assert from "node:assert/strict";
import { sha256, hmacSha256, toHex, fromHex, utf8 } from "../../../res/web/sha256.js";

const repeated = (value, count) => new Uint8Array(count).fill(value);

test("SHA-256 of the standard's examples", () => {
  assert.equal(toHex(sha256(utf8(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  assert.equal(toHex(sha256(utf8("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  assert.equal(
    toHex(sha256(utf8("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Lengths around the padding's block boundary.
  assert.equal(toHex(sha256(repeated(0x61, 1000000))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
});

test("HMAC-SHA256 matches RFC 4231", () => {
  const cases = [
    [repeated(0x0b, 20), utf8("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"],
    [utf8("Jefe"), utf8("what do ya want for nothing?"), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"],
    [repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"],
    [fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
      "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"],
    [repeated(0xaa, 131), utf8("Test Using Larger Than Block-Size Key - Hash Key First"),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"],
    [repeated(0xaa, 131),
      utf8("This is a test using a larger than block-size key and a larger than block-size data. " +
        "The key needs to be hashed before being used by the HMAC algorithm."),
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"],
  ];
  for (const [key, data, mac] of cases) assert.equal(toHex(hmacSha256(key, data)), mac);
});

test("hex reads back and refuses what is not hex", () => {
  assert.deepEqual(Array.from(fromHex("00ff7a")), [0, 255, 122]);
  for (const bad of ["0", "zz", "0x00", null, 12]) assert.equal(fromHex(bad), null);
});
