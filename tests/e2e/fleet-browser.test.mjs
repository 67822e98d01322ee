// The fleet table in the browser window, in a real Chromium.
import { fleetFlows } from "./fleet-flows.mjs";

fleetFlows("browser");
