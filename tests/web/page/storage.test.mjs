// The page's storage where the browser refuses it: reading it throws (cookies blocked), or
// writing throws (a full quota, some private modes). The page goes on with what it keeps in memory.
import { test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "./memory_storage.mjs";
import { openStorage } from "../../../res/web/storage.js";

test("a browser's own storage is used and remembers", () => {
  const real = new MemoryStorage();
  const { storage, remembers } = openStorage(() => real);
  assert.equal(remembers, true);
  storage.setItem("a", "1");
  assert.equal(real.getItem("a"), "1");
  assert.equal(storage.getItem("a"), "1");
  storage.removeItem("a");
  assert.equal(real.getItem("a"), null);
});

test("storage that cannot even be reached is stood in for in memory", () => {
  const { storage, remembers } = openStorage(() => {
    throw new Error("SecurityError");
  });
  assert.equal(remembers, false);
  assert.equal(storage.getItem("a"), null);
  storage.setItem("a", "1");
  assert.equal(storage.getItem("a"), "1");
});

test("a write that fails is kept in memory instead of thrown", () => {
  const full = new MemoryStorage();
  const { storage } = openStorage(() => full);
  full.setItem = () => {
    throw new Error("QuotaExceededError");
  };
  storage.setItem("device", "x");
  assert.equal(storage.getItem("device"), "x");
  storage.removeItem("device");
  assert.equal(storage.getItem("device"), null);
});
