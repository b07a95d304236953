// What the Models page hands to each of its dialogs.
import type { SaveStatus } from "../../../controls";
import type { PageProps } from "../shell/types";
import type { Recognisers } from "./recognisers";
import type { LocalModels } from "./useLocalModels";

export interface ModelsContext extends PageProps {
  local: LocalModels;
  // The built-in recognisers, as the back end answers them.
  recognisers: Recognisers;
  saveStatus(status: SaveStatus): void;
  // Saves a chosen recogniser, then unloads or warms the on-device model.
  chooseRecogniser(provider: string, model?: string): Promise<void>;
  signedIn: boolean;
}
