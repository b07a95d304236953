// The back end's recognisers as the pages' tests know them: the file that
// the C++ tests hold the answer of `get_asr_provider_catalogue` to
// (tests/fixtures/asr/recognisers.json), never a copy of it.
import { readFileSync } from "node:fs";
import { Recognisers, type Recogniser } from "../../src/pages/main/models/recognisers";

export const BACKEND_RECOGNISERS = new Recognisers(
  JSON.parse(readFileSync(new URL("../../../tests/fixtures/asr/recognisers.json", import.meta.url), "utf8")) as Recogniser[],
);
