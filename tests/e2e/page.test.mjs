// The UI page's flows in the real desktop window.
import { pageFlows } from "./page-flows.mjs";

pageFlows("window");
