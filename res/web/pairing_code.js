// Pairing by the short code the PC shows beside its QR code, for a phone without a camera. The
// code itself never leaves the page: the page and the PC run an exchange over it (SPEKE in the
// 2048-bit group of RFC 3526) that gives both a key k only when both used the same code, and k
// then pairs as the pairing key does. Someone who records the exchange cannot test guesses of the
// code against it; the PC counts every exchange begun (5 per code in all).
import { hmacSha256, toHex, fromHex, utf8 } from "./sha256.js";

export const ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
const LENGTH = 8;
const P = BigInt("0x" +
  "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca18217c32905e462e36ce3be39e772c180e86039b2783a2ec07a28fb5c55df06f4c52c9de2bcbf6955817183995497cea956ae515d2261898fa051015728e5a8aacaa68ffffffffffffffff");

/** The code as typed (any case, with or without spaces or dashes) as its 8 characters, or null
 *  when it cannot be one. */
export function normalizeCode(typed) {
  const code = String(typed || "").toUpperCase().replace(/[\s\-–—.]/g, "");
  if (code.length !== LENGTH) return null;
  for (const c of code) if (!ALPHABET.includes(c)) return null;
  return code;
}

function modPow(base, exponent, modulus) {
  let result = 1n;
  base %= modulus;
  while (exponent > 0n) {
    if (exponent & 1n) result = (result * base) % modulus;
    base = (base * base) % modulus;
    exponent >>= 1n;
  }
  return result;
}

const toBig = (bytes) => BigInt("0x" + (toHex(bytes) || "0"));
const hex512 = (n) => n.toString(16).padStart(512, "0");

function base(code) {
  const blocks = [];
  for (let i = 0; i < 9; i++) blocks.push(toHex(hmacSha256(utf8(code), utf8("base:" + i))));
  const h = BigInt("0x" + blocks.join("")) % P;
  return (h * h) % P;
}

/** The page's half: a secret exponent (random unless given: 32 bytes) and A, as 512 hex digits. */
export function makeHalf(code, exponent = crypto.getRandomValues(new Uint8Array(32))) {
  let secret = toBig(exponent);
  if (secret === 0n) secret = 1n;
  return { secret, shared: hex512(modPow(base(code), secret, P)) };
}

/** k from the page's half and the PC's B; null when B is no number the PC may send. */
export function sharedKey(half, doorHalf, nonce) {
  if (!/^[0-9a-f]{512}$/.test(doorHalf || "")) return null;
  const b = BigInt("0x" + doorHalf);
  if (b <= 1n || b >= P - 1n) return null;
  const z = fromHex(hex512(modPow(b, half.secret, P)));
  return hmacSha256(z, utf8("code:" + nonce + ":" + half.shared + ":" + doorHalf));
}
