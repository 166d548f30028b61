// Reads the module declarations (js/react-native-pandrel/types) with the TypeScript compiler and writes
// what each method resolves with, each event's payload and a rejection, as plain shapes that the
// declarations test checks the real modules' answers against.
//   node module_shapes.mjs TYPES_DIR TYPESCRIPT_MODULE OUT_JSON
import { createRequire } from "node:module";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

const [typesDir, typescriptPath, outPath] = process.argv.slice(2);
const ts = createRequire(import.meta.url)(typescriptPath);

const files = ["quorlo-ble.d.ts", "quorlo-platform.d.ts", "host.d.ts"].map((f) => join(typesDir, f));
const program = ts.createProgram(files, { strict: true, noEmit: true, types: [], lib: ["lib.es2022.d.ts", "lib.dom.d.ts"] });
const diagnostics = ts.getPreEmitDiagnostics(program);
if (diagnostics.length) {
  console.error(ts.formatDiagnostics(diagnostics, { getCanonicalFileName: (f) => f, getCurrentDirectory: () => ".", getNewLine: () => "\n" }));
  process.exit(1);
}
const checker = program.getTypeChecker();

function findInterface(name) {
  for (const file of files) {
    const source = program.getSourceFile(file);
    for (const statement of source.statements) {
      if ((ts.isInterfaceDeclaration(statement) || ts.isTypeAliasDeclaration(statement)) && statement.name.text === name)
        return checker.getTypeAtLocation(statement.name);
    }
  }
  throw new Error(`${name} is not declared in ${typesDir}`);
}

// A shape: {type: "null" | "boolean" | "string" | "number" | "any"}, {literal: value},
// {anyOf: [shape]}, or {type: "object", properties: {name: {shape, optional}}, open}.
function shapeOf(type, where) {
  const f = type.flags;
  if (f & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return { type: "any" };
  if (f & ts.TypeFlags.Null) return { type: "null" };
  if (f & ts.TypeFlags.Boolean) return { type: "boolean" };
  if (f & ts.TypeFlags.BooleanLiteral) return { literal: type.intrinsicName === "true" };
  if (f & ts.TypeFlags.String) return { type: "string" };
  if (f & ts.TypeFlags.Number) return { type: "number" };
  if (f & ts.TypeFlags.StringLiteral || f & ts.TypeFlags.NumberLiteral) return { literal: type.value };
  if (type.isUnion()) {
    const members = type.types.map((t) => shapeOf(t, where));
    const isTrue = (s) => s.literal === true, isFalse = (s) => s.literal === false;
    const rest = members.filter((s) => !isTrue(s) && !isFalse(s));
    if (members.some(isTrue) && members.some(isFalse)) rest.push({ type: "boolean" });
    return rest.length === 1 ? rest[0] : { anyOf: rest };
  }
  if (f & ts.TypeFlags.Object) {
    const properties = {};
    for (const property of checker.getPropertiesOfType(type)) {
      const declaration = property.valueDeclaration ?? property.declarations[0];
      properties[property.name] = {
        shape: shapeOf(checker.getTypeOfSymbolAtLocation(property, declaration), `${where}.${property.name}`),
        optional: (property.flags & ts.SymbolFlags.Optional) !== 0,
      };
    }
    return { type: "object", properties, open: checker.getIndexInfosOfType(type).length > 0 };
  }
  throw new Error(`${where}: a type the shapes cannot say (${checker.typeToString(type)})`);
}

const methods = {};
for (const module of ["QuorloBle", "QuorloPlatform"]) {
  methods[module] = {};
  const type = findInterface(module);
  for (const property of checker.getPropertiesOfType(type)) {
    const signatures = checker.getTypeOfSymbolAtLocation(property, property.valueDeclaration).getCallSignatures();
    if (signatures.length !== 1) throw new Error(`${module}.${property.name}: one call signature expected`);
    const returned = signatures[0].getReturnType();
    if (returned.symbol?.name !== "Promise") throw new Error(`${module}.${property.name}: does not return a Promise`);
    methods[module][property.name] = shapeOf(checker.getAwaitedType(returned), `${module}.${property.name}`);
  }
}
const events = {};
const eventMap = findInterface("QuorloBleEvents");
for (const property of checker.getPropertiesOfType(eventMap))
  events[property.name] = shapeOf(checker.getTypeOfSymbolAtLocation(property, property.valueDeclaration), property.name);

// A rejection as the page sees it: an Error carrying the declared fields.
const rejectionType = findInterface("ModuleError");
const rejection = { type: "object", properties: {}, open: true };
for (const name of ["code", "message", "userInfo"]) {
  const property = rejectionType.getProperty(name);
  rejection.properties[name] = { shape: shapeOf(checker.getTypeOfSymbolAtLocation(property, property.valueDeclaration), name), optional: false };
}

writeFileSync(outPath, JSON.stringify({ methods, events, rejection }, null, 1) + "\n");
