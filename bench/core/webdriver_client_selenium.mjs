// The npm selenium-webdriver client's side of the WebDriver client benchmark: opens a session on
// the server given and runs COMMANDS commands (find, text, script, click, in turn); prints the
// milliseconds they took.
//   node webdriver_client_selenium.mjs SERVER_URL COMMANDS
import { createRequire } from "node:module";
const require = createRequire(process.env.QB_NODE_MODULES + "/");
const { Builder, By } = require("selenium-webdriver");

const [url, count] = [process.argv[2], Number(process.argv[3])];
const driver = await new Builder().usingServer(url).forBrowser("chrome").build();
const start = performance.now();
for (let i = 0; i < count / 4; i++) {
  const el = await driver.findElement(By.css("#b"));
  await el.getText();
  await driver.executeScript("return 1;");
  await el.click();
}
console.log((performance.now() - start).toFixed(1));
