import AsyncStorage from "@react-native-async-storage/async-storage";
import { createBottomTabNavigator } from "@react-navigation/bottom-tabs";
import { NavigationContainer } from "@react-navigation/native";
import { createNativeStackNavigator, type NativeStackScreenProps } from "@react-navigation/native-stack";
import { FlashList } from "@shopify/flash-list";
import { useEffect, useState } from "react";
import { Platform, StyleSheet, Text, View } from "react-native";
import { GestureHandlerRootView, RectButton } from "react-native-gesture-handler";
import { Button, Card, MD3LightTheme, PaperProvider } from "react-native-paper";
import Reanimated, { useAnimatedStyle, useSharedValue, withTiming } from "react-native-reanimated";
import { SafeAreaProvider } from "react-native-safe-area-context";
import { enableScreens } from "react-native-screens";
import Svg, { Circle, Rect } from "react-native-svg";
import Icon from "react-native-vector-icons/MaterialCommunityIcons";
import { useTaps } from "./store";

enableScreens(true);

type Stack = { Home: undefined; Details: { from: string } };
const HomeStack = createNativeStackNavigator<Stack>();
const Tabs = createBottomTabNavigator();

function Home({ navigation }: NativeStackScreenProps<Stack, "Home">) {
  return (
    <View style={styles.screen} testID="home">
      <Text testID="platform">Gallery on {Platform.OS}</Text>
      <Button mode="contained" testID="open-details" onPress={() => navigation.push("Details", { from: "Home" })}>
        Details
      </Button>
    </View>
  );
}

function Details({ navigation, route }: NativeStackScreenProps<Stack, "Details">) {
  return (
    <View style={styles.screen} testID="details">
      <Text>Details, from {route.params.from}</Text>
      <Button testID="back" onPress={() => navigation.goBack()}>
        Back
      </Button>
    </View>
  );
}

function HomeScreens() {
  return (
    <HomeStack.Navigator>
      <HomeStack.Screen name="Home" component={Home} />
      <HomeStack.Screen name="Details" component={Details} />
    </HomeStack.Navigator>
  );
}

const rows = ["first", "second", "third"];

function Drawing() {
  const width = useSharedValue(10);
  // Without Reanimated's Babel plugin its web build needs the worklet's dependencies named.
  const grown = useAnimatedStyle(() => ({ width: width.value }), [width]);
  useEffect(() => {
    width.value = withTiming(120, { duration: 300 });
  }, [width]);
  return (
    <View style={styles.screen} testID="drawing-screen">
      <Reanimated.View testID="grows" style={[styles.bar, grown]} />
      <View style={styles.list}>
        <FlashList data={rows} renderItem={({ item }) => <Text testID={`row-${item}`}>{item}</Text>} />
      </View>
      <Svg width={120} height={60} testID="drawing">
        <Rect x={0} y={0} width={120} height={60} fill="#e0f0ff" />
        <Circle cx={60} cy={30} r={24} fill="#2070c0" />
      </Svg>
      <Icon name="bluetooth" size={32} color="#2070c0" testID="icon" />
      <Card testID="card" elevation={3} style={styles.card}>
        <Card.Title title="A card with a shadow" />
      </Card>
    </View>
  );
}

const key = "gallery.saved-taps";

function Storage() {
  const { taps, tap } = useTaps();
  const [saved, setSaved] = useState<string>("reading");
  useEffect(() => {
    AsyncStorage.getItem(key).then(
      (value) => setSaved(value ?? "none"),
      (error: Error) => setSaved(`failed: ${error.message}`),
    );
  }, []);
  const save = async () => {
    await AsyncStorage.setItem(key, String(taps));
    setSaved(String(taps));
  };
  return (
    <View style={styles.screen} testID="storage-screen">
      <RectButton testID="tap" onPress={tap} style={styles.tap}>
        <Text>Tap me</Text>
      </RectButton>
      <Text testID="taps">{taps}</Text>
      <Button testID="save" onPress={save}>
        Save
      </Button>
      <Text testID="saved">{saved}</Text>
    </View>
  );
}

const tabIcon =
  (name: string) =>
  ({ color, size }: { color: string; size: number }) => <Icon name={name} color={color} size={size} />;

export default function App() {
  return (
    <GestureHandlerRootView style={styles.root}>
      <SafeAreaProvider>
        <PaperProvider theme={MD3LightTheme}>
          <NavigationContainer>
            <Tabs.Navigator screenOptions={{ headerShown: false }}>
              <Tabs.Screen name="Start" component={HomeScreens} options={{ tabBarButtonTestID: "tab-start", tabBarIcon: tabIcon("home") }} />
              <Tabs.Screen name="Draw" component={Drawing} options={{ tabBarButtonTestID: "tab-draw", tabBarIcon: tabIcon("draw") }} />
              <Tabs.Screen name="Store" component={Storage} options={{ tabBarButtonTestID: "tab-store", tabBarIcon: tabIcon("database") }} />
            </Tabs.Navigator>
          </NavigationContainer>
        </PaperProvider>
      </SafeAreaProvider>
    </GestureHandlerRootView>
  );
}

const styles = StyleSheet.create({
  root: { flex: 1 },
  screen: { flex: 1, alignItems: "center", justifyContent: "center", gap: 12 },
  card: { width: 240 },
  bar: { height: 8, backgroundColor: "#2070c0" },
  list: { height: 80, width: 240 },
  tap: { padding: 12, backgroundColor: "#d0e8d0" },
});
