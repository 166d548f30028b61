// The operations Pandrel needs of its React host, as C++ interfaces. The modules and the bridge are
// written against these and nothing else; the WebKitGTK host and the in-process test host implement
// them. Strings are UTF-8 on both sides; a failing operation throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace react {

enum class JSValueType : int {
  Null = 0,
  Object = 1,
  Array = 2,
  String = 3,
  Boolean = 4,
  Int64 = 5,
  Double = 6
};

// A cursor over one JS value. Containers are entered with GetNextArrayItem / GetNextObjectProperty,
// which position the reader on the next item and return false (back on the container) at the end.
class IJSValueReader {
 public:
  virtual ~IJSValueReader() = default;
  virtual JSValueType ValueType() = 0;
  virtual bool GetNextArrayItem() = 0;
  virtual bool GetNextObjectProperty(std::string& propertyName) = 0;
  virtual std::string GetString() = 0;
  virtual bool GetBoolean() = 0;
  virtual int64_t GetInt64() = 0;
  virtual double GetDouble() = 0;
};

// Builds one value in the order of calls.
class IJSValueWriter {
 public:
  virtual ~IJSValueWriter() = default;
  virtual void WriteNull() = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteInt64(int64_t value) = 0;
  virtual void WriteDouble(double value) = 0;
  virtual void WriteString(std::string_view value) = 0;
  virtual void WriteObjectBegin() = 0;
  virtual void WritePropertyName(std::string_view name) = 0;
  virtual void WriteObjectEnd() = 0;
  virtual void WriteArrayBegin() = 0;
  virtual void WriteArrayEnd() = 0;
};

// Settles the JS promise with the single element of the array held by the writer. Callable from any
// thread.
using MethodResultCallback = std::function<void(const std::shared_ptr<IJSValueWriter>&)>;

enum class MethodReturnType : int { Void = 0, Callback = 1, TwoCallbacks = 2, Promise = 3 };

using MethodDelegate =
    std::function<void(IJSValueReader& args, const std::shared_ptr<IJSValueWriter>& writer,
                       const MethodResultCallback& resolve, const MethodResultCallback& reject)>;

// Invoked by the host, before emit returns, to write an event's argument.
using JSValueArgWriter = std::function<void(IJSValueWriter&)>;

using ReactDispatcherCallback = std::function<void()>;

class IReactDispatcher {
 public:
  virtual ~IReactDispatcher() = default;
  // Runs the callback once, later, on the dispatcher's thread.
  virtual void Post(ReactDispatcherCallback callback) = 0;
};

class IReactContext {
 public:
  virtual ~IReactContext() = default;
  // Safe from any thread; never fails.
  virtual void EmitJSEvent(std::string_view emitterName, std::string_view eventName,
                           const JSValueArgWriter& argWriter) = 0;
  // The UI thread's dispatcher, or null.
  virtual std::shared_ptr<IReactDispatcher> UIDispatcher() = 0;
};

using InitializerDelegate = std::function<void(const std::shared_ptr<IReactContext>& context)>;

class IReactModuleBuilder {
 public:
  virtual ~IReactModuleBuilder() = default;
  // Initializers run once each, in the order added, before the first method call.
  virtual void AddInitializer(InitializerDelegate initializer) = 0;
  virtual void AddMethod(std::string name, MethodReturnType returnType, MethodDelegate method) = 0;
};

// What the host holds for a module object; releasing it destroys the module.
class IReactNonAbiValue {
 public:
  virtual ~IReactNonAbiValue() = default;
};

using ReactModuleProvider = std::function<std::shared_ptr<IReactNonAbiValue>(IReactModuleBuilder&)>;

class IReactPackageBuilder {
 public:
  virtual ~IReactPackageBuilder() = default;
  virtual void AddTurboModule(std::string moduleName, ReactModuleProvider provider) = 0;
};

class IReactPackageProvider {
 public:
  virtual ~IReactPackageProvider() = default;
  virtual void CreatePackage(IReactPackageBuilder& packageBuilder) = 0;
};

// --- The application side of the host, used by start-up.

class IReactInstanceSettings {
 public:
  virtual ~IReactInstanceSettings() = default;
  virtual void AppendPackageProvider(std::shared_ptr<IReactPackageProvider> provider) = 0;
  virtual void SetBundleRootPath(std::string bundleRoot) = 0;
  virtual void SetJavaScriptBundleFile(std::string bundleFile) = 0;
  virtual void SetUseFastRefresh(bool on) = 0;
  virtual void SetUseDirectDebugger(bool on) = 0;
  virtual void SetUseDeveloperSupport(bool on) = 0;
};

class IReactHost {
 public:
  virtual ~IReactHost() = default;
  virtual IReactInstanceSettings& InstanceSettings() = 0;
};

class IAppWindow {
 public:
  virtual ~IAppWindow() = default;
  virtual void SetTitle(std::string title) = 0;
  virtual void Resize(int32_t width, int32_t height) = 0;
  virtual void SetIcon(std::string iconPath) = 0;
};

class IReactViewOptions {
 public:
  virtual ~IReactViewOptions() = default;
  virtual void SetComponentName(std::string componentName) = 0;
};

class IReactNativeApp {
 public:
  virtual ~IReactNativeApp() = default;
  virtual IReactHost& ReactHost() = 0;
  virtual IAppWindow& AppWindow() = 0;
  virtual IReactViewOptions& ViewOptions() = 0;
  // Shows the window, loads the bundle and runs the UI loop on this thread until the app has ended.
  virtual void Start() = 0;
};

class IReactNativeAppBuilder {
 public:
  virtual ~IReactNativeAppBuilder() = default;
  virtual std::unique_ptr<IReactNativeApp> Build() = 0;
};

}  // namespace react
