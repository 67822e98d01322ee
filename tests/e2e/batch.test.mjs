// Batch work in the real desktop window.
import { batchFlows } from "./batch-flows.mjs";

batchFlows("window");
