// The desktop window on screens smaller than its preferred 1240x840: it opens at the size of
// the monitor's work area (with no window manager on the virtual display, the whole screen),
// but never below its 960x620 minimum. It carries the application id that the desktop file
// names as StartupWMClass.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { E2E, unavailableReason } from "./harness.mjs";

const skip = unavailableReason();

describe("desktop window on small screens", { skip: skip ?? false }, () => {
  const cases = [
    { screen: "1280x800", expected: { width: 1240, height: 800 } },
    { screen: "800x600", expected: { width: 960, height: 620 } },
  ];
  for (const { screen, expected } of cases) {
    test(`on a ${screen} screen it opens at ${expected.width}x${expected.height}`, async () => {
      const env = await E2E.start({ screen });
      try {
        const wd = await env.startApp();
        const rect = await wd.windowRect();
        assert.deepEqual({ width: rect.width, height: rect.height }, expected);
        const wmClass = env.x(["xprop", "-name", "QIRO Config", "WM_CLASS"]);
        assert.match(wmClass, /WM_CLASS\(STRING\) = "io\.qiro\.config", /);
      } finally {
        await env.close();
      }
    });
  }
});
