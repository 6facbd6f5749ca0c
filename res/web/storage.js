// The browser's storage, or a stand-in in memory where the browser refuses it (cookies blocked,
// some private modes): the page then works for this visit but remembers nothing, and says so.
export function openStorage(get = () => window.localStorage) {
  try {
    const storage = get();
    const probe = "tidewhisper.probe";
    storage.setItem(probe, "1");
    storage.removeItem(probe);
    return { storage: guarded(storage), remembers: true };
  } catch (error) {
    return { storage: inMemory(), remembers: false };
  }
}

// The real storage, with a write that fails (a full quota) kept in memory instead of thrown.
function guarded(storage) {
  const spare = inMemory();
  return {
    getItem: (key) => {
      const kept = spare.getItem(key);
      if (kept !== null) return kept;
      try {
        return storage.getItem(key);
      } catch (error) {
        return null;
      }
    },
    setItem: (key, value) => {
      try {
        storage.setItem(key, value);
        spare.removeItem(key);
      } catch (error) {
        spare.setItem(key, value);
      }
    },
    removeItem: (key) => {
      spare.removeItem(key);
      try {
        storage.removeItem(key);
      } catch (error) {
        /* nothing more to forget */
      }
    },
  };
}

function inMemory() {
  const items = new Map();
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}
