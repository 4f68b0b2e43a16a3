// Validates Kubernetes manifests offline against the API's own schemas, as compiled into the
// kubernetes-models package (types, required fields, enumerations and formats; like
// kubernetes-validate without --strict, an unknown field passes). Exits 1 on the first fault.
//   npm install kubernetes-models@5.1.0 yaml@2.9.1   (beside this file)
//   node validate.mjs FILE...
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

let faults = 0;
for (const file of process.argv.slice(2)) {
  for (const document of parseAllDocuments(readFileSync(file, "utf8"))) {
    const what = `${file}: ${document.get("kind")} ${document.getIn(["metadata", "name"])}`;
    try {
      if (document.errors.length > 0) throw document.errors[0];
      const object = document.toJS();
      // kubernetes-models/apps/v1 holds Deployment, kubernetes-models/v1 holds Service.
      const Model = (await import(`kubernetes-models/${object.apiVersion}`))[object.kind];
      if (Model === undefined) throw new Error(`no schema for ${object.apiVersion} ${object.kind}`);
      new Model(object).validate();
      console.log(`valid: ${what}`);
    } catch (error) {
      console.log(`INVALID: ${what}: ${error.message}`);
      faults++;
    }
  }
}
process.exit(faults === 0 ? 0 : 1);
