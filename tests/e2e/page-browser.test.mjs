// The UI page's flows in the browser window, in a real Chromium.
import { pageFlows } from "./page-flows.mjs";

pageFlows("browser");
