// The fleet table in the real desktop window.
import { fleetFlows } from "./fleet-flows.mjs";

fleetFlows("window");
