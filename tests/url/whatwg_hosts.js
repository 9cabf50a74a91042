// SPDX-License-Identifier: MIT
// The host a browser-grade URL parser reads from each URL on standard input (one a line, as
// hex of its UTF-8 bytes): the hostname, or "!" when the URL is invalid.
"use strict";
const lines = require("fs").readFileSync(0, "latin1").split("\n").filter((l) => l !== "");
const out = lines.map((hex) => {
  try {
    return new URL(Buffer.from(hex, "hex").toString("utf8")).hostname;
  } catch (e) {
    return "!";
  }
});
process.stdout.write(out.join("\n") + "\n");
