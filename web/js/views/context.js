// The page's state, given to the views by the root: every view reads the signals and calls
// the actions of the one app state it is drawn for (createAppState), never a module's own.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const AppState = createContext(null);

export function useApp() {
  return useContext(AppState);
}
