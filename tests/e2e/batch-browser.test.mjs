// Batch work in the browser window, in a real Chromium.
import { batchFlows } from "./batch-flows.mjs";

batchFlows("browser");
